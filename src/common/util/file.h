// Reading a whole file in one go.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "common/util/result.h"

namespace lumaxo::util {

// The whole content of the file at `path`, or "read <path>: <reason>".
// One allocation of the file's size and large reads: a log file can be
// hundreds of megabytes. With `onRead`, reads are at most a few megabytes
// and each is followed by a call with the bytes read so far.
Result<std::string> ReadWholeFile(const std::string& path,
                                  const std::function<void(size_t)>& onRead = {});

}  // namespace lumaxo::util
