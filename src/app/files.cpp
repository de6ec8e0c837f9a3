// App's log archive: "Save As", "Save As All" and "Load Files".
#include "app/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <new>
#include <system_error>

#include "app/app.h"
#include "json/json.h"
#include "json/log_event.h"
#include "logger/logger.h"
#include "util/file.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace lumaxo::app {

std::string SafeJobId(std::string_view jobId) {
  std::string safe(jobId);
  for (char& c : safe) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || std::strchr("\\/:*?\"<>|", c) != nullptr) c = '_';
  }
  return safe;
}

std::string LogFileName(const std::tm& localTime, std::string_view jobId) {
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &localTime);
  std::string name(stamp, n);
  name += '_';
  name += SafeJobId(jobId);
  name += ".json";
  return name;
}

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

std::string ClaimName(const std::string& name, std::set<std::string>& taken) {
  if (taken.insert(name).second) return name;
  constexpr std::string_view kExt = ".json";
  const std::string stem = name.ends_with(kExt) ? name.substr(0, name.size() - kExt.size()) : name;
  for (int n = 2;; ++n) {
    std::string candidate = stem + "-" + std::to_string(n) + std::string(kExt);
    if (taken.insert(candidate).second) return candidate;
  }
}

namespace {

std::string ErrnoText(std::string_view step, const std::string& path, int err) {
  std::string text(step);
  text += ' ';
  text += path;
  text += ": ";
  text += util::ErrnoText(err);
  return text;
}

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::string WriteFileReplacing(const std::string& path, std::string_view bytes) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  // The temporary file lives in the target folder so the final rename stays
  // on one file system and is atomic; a short fixed prefix keeps its name
  // valid even when the final name is near the length limit.
  std::string temp = (folder / ".lumaxo-save-XXXXXX").string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoText("write", path, errno);

  int err = 0;
  // mkstemp creates 0600; the file is meant to be readable by others.
  if (::fchmod(fd, 0644) != 0 || !WriteAll(fd, bytes)) err = errno;
  // The bytes reach the disk before the name points at them; a file system
  // that cannot sync (EINVAL) still gets the file.
  if (err == 0 && ::fsync(fd) != 0 && errno != EINVAL) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return ErrnoText("write", path, err);
  }
  return {};
}

LoadQueue::~LoadQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

void LoadQueue::Push(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (!worker_.joinable()) worker_ = std::thread([this] { Work(); });
  }
  changed_.notify_all();
}

void LoadQueue::WaitIdle() {
  std::unique_lock lock(mu_);
  changed_.wait(lock, [this] { return jobs_.empty() && !busy_; });
}

void LoadQueue::Work() {
  std::unique_lock lock(mu_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    std::function<void()> job = std::move(jobs_.front());
    jobs_.pop_front();
    busy_ = true;
    lock.unlock();
    job();
    lock.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

namespace {

constexpr std::string_view kLogFilterLabel = "Log Files (*.json)";
constexpr std::string_view kLogFilterPattern = "*.json";
constexpr std::string_view kSavedText = "저장이 완료 됐습니다.";
constexpr std::string_view kFileProgress = "fileProgress";
constexpr std::string_view kSomeFailedText = "일부 파일 저장을 실패 했습니다.";

void ShowError(shell::Shell* shell, std::string_view text) {
  shell->MessageDialog(shell::DialogKind::Error, "", text);
}

// Each loaded file is a source of its own, so the page never joins its first
// record onto a record of a connection or of another file.
std::string NextFileSource() {
  static std::atomic<std::uint64_t> counter{0};
  return "file:" + std::to_string(counter.fetch_add(1) + 1);
}

// Tells the page how far a load is, at most about ten times a second; the
// page decides whether it lasts long enough to show.
class LoadProgress {
 public:
  LoadProgress(shell::Shell* shell, size_t files, std::uint64_t total)
      : shell_(shell), files_(files), total_(total) {}

  void StartFile(size_t index, const std::string& path) {
    index_ = index;
    name_ = std::filesystem::path(path).filename().string();
    recordsTotal_ = 0;  // reading again
    Report(false, true);
  }
  void Read(std::uint64_t doneInFile) {
    done_ = base_ + doneInFile;
    Report(false, false);
  }
  void EndFile(std::uint64_t size) {
    base_ += size;
    done_ = base_;
  }
  // The file's records on their way to the page, after its bytes were read:
  // the page reads this in order with the records, so it says how far the
  // view has got, not just the disk.
  void Handed(std::uint64_t records, std::uint64_t of) {
    recordsDone_ = records;
    recordsTotal_ = of;
    // Every time: besides telling how far the load is, the report goes to
    // the page between two parts, which gives its thread a moment for its
    // timers and painting (without it, parts streaming in back to back held
    // the page's timers for 730 ms in a 500 MB load).
    Report(false, true);
  }
  void Finish() {
    recordsTotal_ = 0;
    Report(true, true);
  }

 private:
  void Report(bool finished, bool force) {
    const auto now = std::chrono::steady_clock::now();
    if (!force && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    std::string args = "[{\"kind\":\"load\",\"file\":";
    json::AppendString(args, name_);
    args += ",\"index\":" + std::to_string(index_) + ",\"files\":" + std::to_string(files_);
    if (recordsTotal_ > 0) {
      args += ",\"unit\":\"records\",\"done\":" + std::to_string(recordsDone_) +
              ",\"total\":" + std::to_string(recordsTotal_);
    } else {
      args += ",\"done\":" + std::to_string(done_) +
              ",\"total\":" + std::to_string(std::max(total_, done_));
    }
    args += std::string(",\"finished\":") + (finished ? "true" : "false") + "}]";
    shell_->Emit(kFileProgress, std::move(args));
  }

  shell::Shell* shell_;
  size_t files_;
  std::uint64_t total_;
  size_t index_ = 0;
  std::string name_;
  std::uint64_t base_ = 0;
  std::uint64_t done_ = 0;
  std::uint64_t recordsDone_ = 0, recordsTotal_ = 0;  // total 0: still reading
  std::chrono::steady_clock::time_point last_{};
};

// The page stores a batch's records in one go, so a large file goes in parts,
// each a batch of its own, and the page paints and takes input between them
// (one batch of a 120 MB file held it for 9.5 s). Each part is followed by a
// progress report, which reaches the page in order with it.
constexpr size_t kLoadPartBytes = 4u << 20;

// Decodes a file's text and hands it to the page in parts: one
// "addLogData" per part (one for an empty file), all of one source and none
// continuing another, so no record is cut. Nothing is handed on from a file
// that does not decode. `decode(handler)` runs the decoder with the handler
// of its runs; returns the decoder's error.
//
// The records are decoded piece by piece into memory that each part reuses,
// and packed on this thread: what reaches the user-interface thread is
// sealed memory. (Holding a whole large file decoded cost most of its
// loading time in faulting in fresh memory, and a peak of several times the
// file's size. Trimming this thread's malloc arena after a large file, tried
// against that, held the user-interface thread's own allocations for up to
// 200 ms.)
template <class Decode>
std::string EmitInParts(shell::Shell* shell, const std::string& source, LoadProgress& progress,
                        Decode decode) {
  std::uint64_t handed = 0;
  Result<std::size_t> decoded =
      decode([&](std::span<const model::LogData> part, std::size_t total) {
        shell->EmitRecords(events::LogDataBatch(part), source, false);
        handed += part.size();
        progress.Handed(handed, total);
      });
  if (!decoded.ok()) return decoded.error;
  if (decoded.value == 0) shell->EmitRecords(events::LogDataBatch({}), source, false);
  return {};
}

// Loads the file at `path` (see EmitInParts). A regular file is read as the
// decoder goes, a window at a time, and never held whole: filling a fresh
// buffer the size of a 200 MB file took a third of its loading time. Anything
// else (a pipe) is read whole first. Returns the error to show, or "".
std::string LoadFile(shell::Shell* shell, const std::string& path, LoadProgress& progress) {
  // With several files chosen, the decoder's words alone do not say which.
  auto decodeError = [&](const std::string& error) {
    return error.empty() ? error : path + ": " + error;
  };
  const util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return "read " + path + ": " + util::ErrnoText(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Read whole, from this descriptor: a pipe opened again would wait for
    // a writer that has gone. A folder fails here, in the reader's words.
    Result<std::string> file =
        util::ReadWhole(fd.get(), path, [&](size_t used) { progress.Read(used); });
    if (!file.ok()) return file.error;
    progress.EndFile(file.value.size());
    return decodeError(
        EmitInParts(shell, NextFileSource(), progress, [&](const json::LogRunHandler& run) {
          return json::DecodeLogListInRuns(file.value, kLoadPartBytes, run);
        }));
  }
  std::uint64_t read = 0;  // the furthest byte read, for the progress
  bool readFailed = false;
  const json::TextReader reader = [&](std::uint64_t offset, std::span<char> to) {
    Result<std::size_t> n = util::ReadAt(fd.get(), offset, to);
    if (!n.ok()) {
      readFailed = true;
      n.error = "read " + path + ": " + n.error;
    } else if (offset + n.value > read) {
      read = offset + n.value;
      progress.Read(read);
    }
    return n;
  };
  const std::string error =
      EmitInParts(shell, NextFileSource(), progress, [&](const json::LogRunHandler& run) {
        return json::DecodeLogListInRuns(reader, kLoadPartBytes, run);
      });
  progress.EndFile(read);
  return readFailed ? error : decodeError(error);
}

std::uint64_t SizeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

void App::SaveLogData(const std::string& jobId, const model::Batch& records) {
  shell::Shell* shell = ctx.load();
  if (shell == nullptr) return;

  // Taken before the dialog opens: the name tells when the save began.
  const std::string name = LogFileName(LocalNow(), jobId);

  shell::FileDialogOptions options;
  options.title = "Save Log";
  options.filters = {{std::string(kLogFilterLabel), std::string(kLogFilterPattern)}};
  options.defaultFilename = name;
  options.canCreateDirectories = true;
  options.showHiddenFiles = false;
  const shell::PathResult chosen = shell->SaveFileDialog(options);
  if (!chosen.error.empty()) {
    ShowError(shell, chosen.error);
    return;
  }
  if (chosen.value.empty()) return;  // cancelled

  std::string error;
  try {
    error = WriteFileReplacing(chosen.value, json::EncodeLogList(records));
  } catch (const std::bad_alloc&) {
    error = "write " + chosen.value + ": not enough memory";
  }
  if (!error.empty()) {
    ShowError(shell, error);
    return;
  }
  shell->MessageDialog(shell::DialogKind::Info, "", kSavedText);
}

void App::SaveAllLogData(const std::map<std::string, model::Batch>& jobs) {
  shell::Shell* shell = ctx.load();
  if (shell == nullptr) return;

  shell::FileDialogOptions options;
  options.title = "Save All Log";
  options.canCreateDirectories = true;
  options.showHiddenFiles = false;
  const shell::PathResult chosen = shell->ChooseFolderDialog(options);
  if (!chosen.error.empty()) {
    ShowError(shell, chosen.error);
    return;
  }
  if (chosen.value.empty()) return;  // cancelled

  const std::filesystem::path folder(chosen.value);
  std::set<std::string> taken;
  bool allSaved = true;
  for (const auto& [jobId, records] : jobs) {
    // Names are claimed before writing, so a job whose write fails does not
    // send the next colliding job to the same failing path.
    const std::string name = ClaimName(LogFileName(LocalNow(), jobId), taken);
    const std::string path = (folder / name).string();
    std::string error;
    try {
      error = WriteFileReplacing(path, json::EncodeLogList(records));
    } catch (const std::bad_alloc&) {
      error = "write " + path + ": not enough memory";
    }
    if (!error.empty()) {
      ShowError(shell, error);
      allSaved = false;
    }
  }
  if (allSaved) {
    shell->MessageDialog(shell::DialogKind::Info, "", kSavedText);
  } else {
    ShowError(shell, kSomeFailedText);
  }
}

namespace {

constexpr std::string_view kNothingToContinue = "a part continues a record that no part began";

// Adds a part's records to those its save holds. With `continues`, the part's
// first record is the rest of the last one held (a record too long for one
// call comes in pieces): only its data is taken. False when there is no record
// to continue.
bool Append(model::Batch& to, model::Batch&& from, bool continues) {
  auto first = from.begin();
  if (continues && first != from.end()) {
    if (to.empty()) return false;
    to.back().Data += first->Data;
    ++first;
  }
  if (to.empty() && first == from.begin()) {
    to = std::move(from);
    return true;
  }
  to.insert(to.end(), std::make_move_iterator(first), std::make_move_iterator(from.end()));
  return true;
}

}  // namespace

std::string App::SaveLogDataPart(const std::string& saveId, const std::string& jobId,
                                 model::Batch records, bool last, bool continues) {
  model::Batch whole;
  {
    std::lock_guard<std::mutex> lock(partsMutex_);
    model::Batch& parts = saveParts_[saveId];
    if (!Append(parts, std::move(records), continues)) {
      saveParts_.erase(saveId);
      return std::string(kNothingToContinue);
    }
    if (!last) return {};
    whole = std::move(parts);
    saveParts_.erase(saveId);
  }
  SaveLogData(jobId, whole);
  return {};
}

std::string App::SaveAllLogDataPart(const std::string& saveId,
                                    std::map<std::string, model::Batch> jobs, bool last,
                                    bool continues) {
  std::map<std::string, model::Batch> whole;
  {
    std::lock_guard<std::mutex> lock(partsMutex_);
    std::map<std::string, model::Batch>& parts = saveAllParts_[saveId];
    for (auto& [jobId, records] : jobs) {
      if (!Append(parts[jobId], std::move(records), continues)) {
        saveAllParts_.erase(saveId);
        return std::string(kNothingToContinue);
      }
    }
    if (!last) return {};
    whole = std::move(parts);
    saveAllParts_.erase(saveId);
  }
  SaveAllLogData(whole);
  return {};
}

void App::dropSaveParts(const std::string& saveId) {
  std::lock_guard<std::mutex> lock(partsMutex_);
  saveParts_.erase(saveId);
  saveAllParts_.erase(saveId);
}

void App::PageLost() {
  std::map<std::string, model::Batch> parts;
  std::map<std::string, std::map<std::string, model::Batch>> allParts;
  {
    std::lock_guard<std::mutex> lock(partsMutex_);
    parts.swap(saveParts_);
    allParts.swap(saveAllParts_);
  }
  const std::size_t saves = parts.size() + allParts.size();
  std::size_t records = 0;
  for (const auto& [id, batch] : parts) records += batch.size();
  for (const auto& [id, jobs] : allParts) {
    for (const auto& [jobId, batch] : jobs) records += batch.size();
  }
  if (saves > 0) {
    logger::Info("the page was lost during ", std::to_string(saves), " save(s); dropped the ",
                 std::to_string(records), " records received for them");
  }
}

void App::loadLogData() {
  shell::Shell* shell = ctx.load();
  if (shell == nullptr) return;

  shell::FileDialogOptions options;
  options.title = "Load Log";
  options.filters = {{std::string(kLogFilterLabel), std::string(kLogFilterPattern)}};
  options.canCreateDirectories = false;
  options.showHiddenFiles = false;
  const shell::PathsResult chosen = shell->OpenMultipleFilesDialog(options);
  if (!chosen.error.empty()) {
    ShowError(shell, chosen.error);
    return;
  }
  loadFiles(chosen.value);
}

void App::loadFiles(std::vector<std::string> paths) {
  if (paths.empty()) return;
  loads.Push([this, paths = std::move(paths)] { readFiles(paths); });
}

void App::readFiles(const std::vector<std::string>& paths) {
  shell::Shell* shell = ctx.load();
  if (shell == nullptr) return;

  std::uint64_t total = 0;
  for (const std::string& path : paths) total += SizeOf(path);
  LoadProgress progress(shell, paths.size(), total);
  auto fail = [&](std::string_view text) {
    progress.Finish();
    ShowError(shell, text);
  };

  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    progress.StartFile(i, path);
    try {
      const std::string error = LoadFile(shell, path, progress);
      if (!error.empty()) {
        fail(error);
        return;
      }
    } catch (const std::bad_alloc&) {
      fail("read " + path + ": not enough memory");
      return;
    }
  }
  progress.Finish();
}

}  // namespace lumaxo::app
