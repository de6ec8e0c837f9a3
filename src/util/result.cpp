/*
 * Formats errno values through std::generic_category, which builds a fresh string on each call.
 */
#include "util/result.h"

#include <system_error>

namespace lumaxo::util {

std::string ErrnoText(int err) { return std::generic_category().message(err); }

std::string ErrnoMessage(std::string_view what, int err) {
  std::string text(what);
  text += ": ";
  text += ErrnoText(err);
  return text;
}

}  // namespace lumaxo::util
