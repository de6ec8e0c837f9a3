// Log files on disk: the names saved jobs get, and writing a whole file. App's
// save and load operations (files.cpp) are built on these.
#pragma once

#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace lumaxo::app {

// The job id with every character a Windows file name cannot hold
// (\ / : * ? " < > | and everything below U+0020) replaced by "_", so the
// name always names one file directly in the chosen folder.
std::string SafeJobId(std::string_view jobId);

// "<yyyymmddhhmmss>_<safe job id>.json" for the given local time:
// 2023-03-03 14:05:09, "job-7" => "20230303140509_job-7.json".
std::string LogFileName(const std::tm& localTime, std::string_view jobId);

// The current local wall-clock time.
std::tm LocalNow();

// `name` if not yet in `taken`, else the first free "<stem>-2.json",
// "<stem>-3.json", ...; the result is added to `taken`. Keeps two jobs of one
// "Save As All" whose names collide from overwriting each other.
std::string ClaimName(const std::string& name, std::set<std::string>& taken);

// Writes `bytes` to a temporary file beside `path`, sets mode 0644 and renames
// it over `path`, so a failed write never leaves a partial file under the
// final name. Returns "" on success, else the error text.
std::string WriteFileReplacing(const std::string& path, std::string_view bytes);

// Runs jobs one after another on a thread of its own, in the order pushed, so
// reading and decoding large files never holds up the user-interface thread.
// The thread starts with the first job.
class LoadQueue {
 public:
  LoadQueue() = default;
  LoadQueue(const LoadQueue&) = delete;
  LoadQueue& operator=(const LoadQueue&) = delete;
  // Runs what is queued, then ends the thread.
  ~LoadQueue();

  void Push(std::function<void()> job);
  // Returns once every job pushed so far has run.
  void WaitIdle();

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> jobs_;
  bool busy_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace lumaxo::app
