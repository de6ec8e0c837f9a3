// App's log archive: "Save As", "Save As All" and "Load Files".
#include "main/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <new>
#include <system_error>

#include "common/json/json.h"
#include "common/json/log_event.h"
#include "common/util/file.h"
#include "common/util/huge_pages.h"
#include "common/util/result.h"
#include "main/app.h"

namespace lumaxo {
namespace files {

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

}  // namespace files

namespace {

constexpr std::string_view kLogFilterLabel = "Log Files (*.json)";
constexpr std::string_view kLogFilterPattern = "*.json";
constexpr std::string_view kSavedText = "저장이 완료 됐습니다.";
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

}  // namespace

void App::SaveLogData(const std::string& jobId, const Batch& records) {
  shell::Shell* shell = ctx.load();
  if (shell == nullptr) return;

  // Taken before the dialog opens: the name tells when the save began.
  const std::string name = files::LogFileName(files::LocalNow(), jobId);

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
    error = files::WriteFileReplacing(chosen.value, json::EncodeLogList(records));
  } catch (const std::bad_alloc&) {
    error = "write " + chosen.value + ": not enough memory";
  }
  if (!error.empty()) {
    ShowError(shell, error);
    return;
  }
  shell->MessageDialog(shell::DialogKind::Info, "", kSavedText);
}

void App::SaveAllLogData(const std::map<std::string, Batch>& jobs) {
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
    const std::string name = files::ClaimName(files::LogFileName(files::LocalNow(), jobId), taken);
    const std::string path = (folder / name).string();
    std::string error;
    try {
      error = files::WriteFileReplacing(path, json::EncodeLogList(records));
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

void Append(Batch& to, Batch&& from) {
  if (to.empty()) {
    to = std::move(from);
    return;
  }
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

}  // namespace

void App::SaveLogDataPart(const std::string& saveId, const std::string& jobId, Batch records,
                          bool last) {
  Batch whole;
  {
    std::lock_guard<std::mutex> lock(partsMutex_);
    Batch& parts = saveParts_[saveId];
    Append(parts, std::move(records));
    if (!last) return;
    whole = std::move(parts);
    saveParts_.erase(saveId);
  }
  SaveLogData(jobId, whole);
}

void App::SaveAllLogDataPart(const std::string& saveId, std::map<std::string, Batch> jobs,
                             bool last) {
  std::map<std::string, Batch> whole;
  {
    std::lock_guard<std::mutex> lock(partsMutex_);
    std::map<std::string, Batch>& parts = saveAllParts_[saveId];
    for (auto& [jobId, records] : jobs) Append(parts[jobId], std::move(records));
    if (!last) return;
    whole = std::move(parts);
    saveAllParts_.erase(saveId);
  }
  SaveAllLogData(whole);
}

void App::dropSaveParts(const std::string& saveId) {
  std::lock_guard<std::mutex> lock(partsMutex_);
  saveParts_.erase(saveId);
  saveAllParts_.erase(saveId);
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

  for (const std::string& path : chosen.value) {
    std::string args;
    try {
      Result<Batch> decoded;
      size_t contentSize = 0;
      {
        Result<std::string> file = util::ReadWholeFile(path);
        if (!file.error.empty()) {
          ShowError(shell, file.error);
          return;
        }
        contentSize = file.value.size();
        decoded = json::DecodeLogList(file.value);
      }  // the raw text is freed before the event text is built
      if (!decoded.ok()) {
        // With several files chosen, the decoder's words alone do not say which.
        ShowError(shell, path + ": " + decoded.error);
        return;
      }
      // The event text is about as long as the file; one allocation up front
      // spares a chain of copies while it grows.
      util::ReserveLarge(args, contentSize + contentSize / 8 + 64);
      json::AppendAddLogDataArgs(
          args,
          [&](std::string& out) {
            json::AppendPackedBatch(out, decoded.value);
            decoded.value = Batch();
          },
          NextFileSource(), false);
    } catch (const std::bad_alloc&) {
      ShowError(shell, "read " + path + ": not enough memory");
      return;
    }
    shell->Emit(json::kAddLogData, std::move(args));
  }
}

}  // namespace lumaxo
