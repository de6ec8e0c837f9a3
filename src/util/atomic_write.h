// Writing a whole file so that readers see either the old content or the new,
// never a part.
#pragma once

#include <string>
#include <string_view>

#include "util/result.h"

namespace lumaxo::util {

// Writes `bytes` to a temporary file beside `path`, sets mode 0644 and renames
// it over `path`, so a failed write never leaves a partial file under the
// final name and no temporary file stays behind. The failure reads
// "write <path>: <the system's reason>".
Result<void> WriteFileReplacing(const std::string& path, std::string_view bytes);

}  // namespace lumaxo::util
