#include "util/atomic_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include "util/retry.h"

namespace lumaxo::util {
namespace {

// Writes all of `bytes`, going on after short writes; errno tells why not.
bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = RetryInterrupted([&] { return ::write(fd, bytes.data(), bytes.size()); });
    if (n < 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Result<void> WriteFileReplacing(const std::string& path, std::string_view bytes) {
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  // The temporary file lives in the target folder so the final rename stays
  // on one file system and is atomic; a short fixed prefix keeps its name
  // valid even when the final name is near the length limit.
  std::string temp = (folder / ".lumaxo-save-XXXXXX").string();
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    return Fail(ErrnoMessage("write " + path, err));
  }

  int err = 0;
  // mkstemp creates 0600; the file is meant to be readable by others.
  if (::fchmod(fd, 0644) != 0 || !writeAll(fd, bytes)) err = errno;
  // The bytes reach the disk before the name points at them; a file system
  // that cannot sync (EINVAL) still gets the file.
  if (err == 0 && ::fsync(fd) != 0 && errno != EINVAL) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(temp.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    return Fail(ErrnoMessage("write " + path, err));
  }
  return Ok();
}

}  // namespace lumaxo::util
