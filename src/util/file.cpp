/*
 * Reads a whole file into one string, growing a buffer first sized from fstat, or reads part of it
 * at an offset with pread; failures come back as Result text carrying errno's message.
 */
#include "util/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "util/huge_pages.h"
#include "util/retry.h"
#include "util/unique_fd.h"

namespace lumaxo::util {

Result<std::string> ReadWholeFile(const std::string& path,
                                  const std::function<void(size_t)>& onRead) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    return Fail(ErrnoMessage("read " + path, err));
  }
  return ReadWhole(fd.get(), path, onRead);
}

Result<std::string> ReadWhole(int fd, const std::string& path,
                              const std::function<void(size_t)>& onRead) {
  constexpr size_t kReportedRead = size_t{8} << 20;
  auto failed = [&path](int err) { return Fail(ErrnoMessage("read " + path, err)); };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return failed(errno);
  std::string buf;
  size_t used = 0;
  const size_t expected =
      S_ISREG(st.st_mode) && st.st_size > 0 ? static_cast<size_t>(st.st_size) + 1 : 65536;
  ReserveLarge(buf, expected);
  buf.resize(expected);
  for (;;) {
    if (used == buf.size()) buf.resize(buf.size() * 2);
    const size_t room = buf.size() - used;
    const ssize_t n = RetryInterrupted([&] {
      // With onRead, each read is capped at 8 MiB so progress is reported at least that often.
      return ::read(fd, buf.data() + used, onRead ? std::min(room, kReportedRead) : room);
    });
    if (n < 0) return failed(errno);
    if (n == 0) break;
    used += static_cast<size_t>(n);
    if (onRead) onRead(used);
  }
  // Trims the spare room so the string's size is exactly the bytes read.
  buf.resize(used);
  return Ok(std::move(buf));
}

Result<std::size_t> ReadAt(int fd, std::uint64_t offset, std::span<char> to) {
  const ssize_t n = RetryInterrupted(
      [&] { return ::pread(fd, to.data(), to.size(), static_cast<off_t>(offset)); });
  if (n < 0) return Fail(ErrnoText(errno));
  return Ok(static_cast<std::size_t>(n));
}

}  // namespace lumaxo::util
