#include "util/result.h"

#include <system_error>

namespace lumaxo::util {

std::string ErrnoText(int err) { return std::generic_category().message(err); }

}  // namespace lumaxo::util
