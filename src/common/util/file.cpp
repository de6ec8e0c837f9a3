/*
 * Reads a file into one string through raw POSIX calls, sized up front from fstat and grown by
 * doubling when the file turns out longer. Any open, stat or read error clears the content and
 * becomes the result's error text.
 */
#include "common/util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/util/huge_pages.h"

namespace lumaxo::util {

Result<std::string> ReadWholeFile(const std::string& path,
                                  const std::function<void(size_t)>& onRead) {
  constexpr size_t kReportedRead = size_t{8} << 20;
  Result<std::string> result;
  auto failed = [&](int err) {
    result.value.clear();
    result.error = "read " + path + ": " + ErrnoText(err);
    return result;
  };
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return failed(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return failed(err);
  }
  std::string& buf = result.value;
  size_t used = 0;
  // One byte past a regular file's size, so the read that sees the end has room and needs no
  // doubling: a 100-byte file gets 101 bytes. Other files start at 64 KiB.
  const size_t expected =
      S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536;
  ReserveLarge(buf, expected);
  buf.resize(expected);
  for (;;) {
    if (used == buf.size()) buf.resize(buf.size() * 2);
    const size_t room = buf.size() - used;
    const ssize_t n = ::read(fd, buf.data() + used, onRead ? std::min(room, kReportedRead) : room);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return failed(err);
    }
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (onRead) onRead(used);
  }
  ::close(fd);
  buf.resize(used);
  return result;
}

}  // namespace lumaxo::util
