// Reading a whole file in one go.
#pragma once

#include <string>

#include "common/util/result.h"

namespace lumaxo::util {

// The whole content of the file at `path`, or "read <path>: <reason>".
// One allocation of the file's size and large reads: a log file can be
// hundreds of megabytes.
Result<std::string> ReadWholeFile(const std::string& path);

}  // namespace lumaxo::util
