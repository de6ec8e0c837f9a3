// How far a "Load Files" has got, told to the page as "fileProgress" events.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

#include "shell/shell.h"

namespace lumaxo::app {

// Reports at most about ten times a second while bytes are read, and at
// every step that changes what the page shows; the page decides whether the
// load lasts long enough to show. Each report is one "fileProgress" event:
//   [{"kind":"load","file":"a.json","index":0,"files":2,"done":4096,"total":9000,"finished":false}]
// with "unit":"records" before "done" while a file's records are handed on
// (then done/total count records, not bytes).
class LoadProgress {
 public:
  // `total`: the bytes of all `files` together, as far as known beforehand.
  LoadProgress(shell::Shell& shell, std::size_t files, std::uint64_t total)
      : shell_(shell), files_(files), total_(total) {}

  void StartFile(std::size_t index, const std::string& path);
  // `doneInFile` bytes of the current file are read.
  void Read(std::uint64_t doneInFile);
  // The current file is read; it had `size` bytes.
  void EndFile(std::uint64_t size);
  // `records` of the file's `of` records are on their way to the page.
  void Handed(std::uint64_t records, std::uint64_t of);
  void Finish();

 private:
  void report(bool finished, bool force);

  shell::Shell& shell_;
  std::size_t files_;
  std::uint64_t total_;
  std::size_t index_ = 0;
  std::string name_;
  std::uint64_t base_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t recordsDone_ = 0, recordsTotal_ = 0;  // total 0: still reading
  std::chrono::steady_clock::time_point last_{};
};

}  // namespace lumaxo::app
