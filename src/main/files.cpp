// App's log archive: "Save As", "Save As All" and "Load Files".
#include "main/files.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <new>
#include <system_error>

#include "common/json/json.h"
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
  // strerror is not safe on the bridge's concurrent workers; this is.
  text += std::generic_category().message(err);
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

void ReserveLarge(std::string& buffer, size_t size) {
  buffer.reserve(size);
#ifdef MADV_HUGEPAGE
  // Filling hundreds of megabytes page by page costs more than reading or
  // parsing them on some systems; large pages cut the page faults 512-fold.
  // Only a hint: where it is refused, the buffer works the same.
  constexpr size_t kLarge = size_t{32} << 20;
  constexpr uintptr_t kHuge = uintptr_t{2} << 20;
  if (buffer.capacity() < kLarge) return;
  const auto begin = reinterpret_cast<uintptr_t>(buffer.data());
  const uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const uintptr_t last = (begin + buffer.capacity()) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#endif
}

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

ReadResult ReadWholeFile(const std::string& path) {
  ReadResult result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    result.error = ErrnoText("read", path, errno);
    return result;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    result.error = ErrnoText("read", path, errno);
    ::close(fd);
    return result;
  }
  // One allocation of the known size and large reads: a log file can be
  // hundreds of megabytes.
  std::string& buf = result.content;
  size_t used = 0;
  const size_t expected =
      S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536;
  ReserveLarge(buf, expected);
  buf.resize(expected);
  for (;;) {
    if (used == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      result.error = ErrnoText("read", path, errno);
      buf.clear();
      ::close(fd);
      return result;
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  buf.resize(used);
  return result;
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
  options.treatPackagesAsDirectories = true;
  const shell::PathResult chosen = shell->SaveFileDialog(options);
  if (!chosen.error.empty()) {
    ShowError(shell, chosen.error);
    return;
  }
  if (chosen.path.empty()) return;  // cancelled

  std::string error;
  try {
    error = files::WriteFileReplacing(chosen.path, json::EncodeLogList(records));
  } catch (const std::bad_alloc&) {
    error = "write " + chosen.path + ": not enough memory";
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
  options.resolveAliases = false;
  options.treatPackagesAsDirectories = true;
  const shell::PathResult chosen = shell->ChooseFolderDialog(options);
  if (!chosen.error.empty()) {
    ShowError(shell, chosen.error);
    return;
  }
  if (chosen.path.empty()) return;  // cancelled

  const std::filesystem::path folder(chosen.path);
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

void App::loadLogData() {
  shell::Shell* shell = ctx.load();
  if (shell == nullptr) return;

  shell::FileDialogOptions options;
  options.title = "Load Log";
  options.filters = {{std::string(kLogFilterLabel), std::string(kLogFilterPattern)}};
  options.canCreateDirectories = false;
  options.showHiddenFiles = false;
  options.resolveAliases = false;
  options.treatPackagesAsDirectories = true;
  const shell::PathsResult chosen = shell->OpenMultipleFilesDialog(options);
  if (!chosen.error.empty()) {
    ShowError(shell, chosen.error);
    return;
  }

  for (const std::string& path : chosen.paths) {
    std::string args;
    try {
      json::Result<Batch> decoded;
      size_t contentSize = 0;
      {
        files::ReadResult file = files::ReadWholeFile(path);
        if (!file.error.empty()) {
          ShowError(shell, file.error);
          return;
        }
        contentSize = file.content.size();
        decoded = json::DecodeLogList(file.content);
      }  // the raw text is freed before the event text is built
      if (!decoded.ok()) {
        // With several files chosen, the decoder's words alone do not say which.
        ShowError(shell, path + ": " + decoded.error);
        return;
      }
      // The event text is about as long as the file; one allocation up front
      // spares a chain of copies while it grows.
      files::ReserveLarge(args, contentSize + contentSize / 8 + 64);
      args += '[';
      json::AppendPackedBatch(args, decoded.value);
      decoded.value = Batch();
      args += ",{\"source\":";
      json::AppendString(args, NextFileSource());
      args += ",\"continues\":false}]";
    } catch (const std::bad_alloc&) {
      ShowError(shell, "read " + path + ": not enough memory");
      return;
    }
    shell->Emit("addLogData", std::move(args));
  }
}

}  // namespace lumaxo
