// Reading a file: whole in one go, or a part of it at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "util/result.h"

namespace lumaxo::util {

// The whole content of the file at `path`, or "read <path>: <reason>".
// One allocation of the file's size and large reads: a log file can be
// hundreds of megabytes. With `onRead`, reads are at most a few megabytes
// and each is followed by a call with the bytes read so far.
Result<std::string> ReadWholeFile(const std::string& path,
                                  const std::function<void(size_t)>& onRead = {});
// The same from the open file `fd`, from where it stands; `path` names it in
// the error.
Result<std::string> ReadWhole(int fd, const std::string& path,
                              const std::function<void(size_t)>& onRead = {});

// Reads up to `to.size()` bytes of the open file `fd` from `offset` on into
// `to`: the number read (0 at the end of the file), or the system's reason.
Result<std::size_t> ReadAt(int fd, std::uint64_t offset, std::span<char> to);

}  // namespace lumaxo::util
