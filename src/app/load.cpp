// "Load Files": the files the user picks, read and decoded on the load
// thread and handed to the page in parts.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "app/app.h"
#include "app/load_progress.h"
#include "app/log_dialogs.h"
#include "app/out_of_memory.h"
#include "events/event_sink.h"
#include "json/json.h"
#include "util/file.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace lumaxo::app {
namespace {

// Each loaded file is a source of its own, so the page never joins its first
// record onto a record of a connection or of another file.
std::string nextFileSource() {
  static std::atomic<std::uint64_t> counter{0};
  return "file:" + std::to_string(counter.fetch_add(1) + 1);
}

// The page stores a batch's records in one go, without painting or taking
// input in between, so a large file goes in parts, each a batch of its own.
// Each part is followed by a progress report, which reaches the page in
// order with it.
constexpr size_t kLoadPartBytes = 4u << 20;

// Decodes a file's text and hands it to the page in parts: one
// "addLogData" per part (one for an empty file), all of one source and none
// continuing another, so no record is cut. Nothing is handed on from a file
// that does not decode. `decode(handler)` runs the decoder with the handler
// of its runs; its failure is the decoder's.
//
// The records are decoded piece by piece into memory that each part reuses,
// and packed on this thread: what reaches the user-interface thread is
// sealed memory. A whole large file held decoded would cost its loading time
// in faulting in fresh memory and several times the file's size at the peak;
// trimming this thread's allocator after it instead would hold up the
// user-interface thread's own allocations.
template <class Decode>
Result<void> emitInParts(shell::Shell& shell, const std::string& source, LoadProgress& progress,
                         Decode decode) {
  std::uint64_t handed = 0;
  Result<std::size_t> decoded =
      decode([&](std::span<const model::LogData> part, std::size_t total) {
        shell.EmitRecords(events::LogDataBatch(part), source, false);
        handed += part.size();
        progress.Handed(handed, total);
      });
  if (!decoded.ok()) return Fail(decoded);
  if (decoded.value == 0) shell.EmitRecords(events::LogDataBatch({}), source, false);
  return Ok();
}

// Loads the file at `path` (see EmitInParts). A regular file is read as the
// decoder goes, a window at a time, and never held whole: filling a fresh
// buffer the size of a large file costs much of its loading time. Anything
// else (a pipe) is read whole first. The failure is the text to show.
Result<void> loadFile(shell::Shell& shell, const std::string& path, LoadProgress& progress) {
  // With several files chosen, the decoder's words alone do not say which.
  auto named = [&path](Result<void> decoded) -> Result<void> {
    if (decoded.ok()) return decoded;
    return Fail(path + ": " + decoded.error);
  };
  const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    return Fail(util::ErrnoMessage("read " + path, err));
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Read whole, from this descriptor: a pipe opened again would wait for
    // a writer that has gone. A folder fails here, in the reader's words.
    Result<std::string> file =
        util::ReadWhole(fd.get(), path, [&](size_t used) { progress.Read(used); });
    if (!file.ok()) return Fail(file);
    progress.EndFile(file.value.size());
    return named(
        emitInParts(shell, nextFileSource(), progress, [&](const json::LogRunHandler& run) {
          return json::DecodeLogListInRuns(file.value, kLoadPartBytes, run);
        }));
  }
  std::uint64_t read = 0;  // the furthest byte read, for the progress
  bool readFailed = false;
  const json::TextReader reader = [&](std::uint64_t offset, std::span<char> to) {
    Result<std::size_t> n = util::ReadAt(fd.get(), offset, to);
    if (!n.ok()) {
      readFailed = true;
      return Result<std::size_t>(Fail("read " + path + ": " + n.error));
    }
    if (offset + n.value > read) {
      read = offset + n.value;
      progress.Read(read);
    }
    return n;
  };
  Result<void> emitted =
      emitInParts(shell, nextFileSource(), progress, [&](const json::LogRunHandler& run) {
        return json::DecodeLogListInRuns(reader, kLoadPartBytes, run);
      });
  progress.EndFile(read);
  // A read's failure already names the file.
  return readFailed ? emitted : named(std::move(emitted));
}

std::uint64_t sizeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

void App::loadLogData() {
  shell::Shell* shell = ctx.load();
  if (shell == nullptr) return;
  loadFiles(ChooseLogPaths(*shell, LogDialog::OpenFiles));
}

void App::loadFiles(std::vector<std::string> paths) {
  if (paths.empty()) return;
  loads.Push([this, paths = std::move(paths)] { readFiles(paths); });
}

void App::readFiles(const std::vector<std::string>& paths) {
  shell::Shell* shell = ctx.load();
  if (shell == nullptr) return;

  std::uint64_t total = 0;
  for (const std::string& path : paths) total += sizeOf(path);
  LoadProgress progress(*shell, paths.size(), total);
  auto fail = [&](std::string_view text) {
    progress.Finish();
    ShowError(*shell, text);
  };

  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    progress.StartFile(i, path);
    const Result<void> loaded =
        CatchOutOfMemory("read " + path, [&] { return loadFile(*shell, path, progress); });
    if (!loaded.ok()) {
      fail(loaded.error);
      return;
    }
  }
  progress.Finish();
}

}  // namespace lumaxo::app
