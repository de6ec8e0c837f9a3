/*
 * A nonempty LIBGL_ALWAYS_SOFTWARE other than "0" or "false" means no GPU; otherwise nvidiactl, or
 * a renderD* or card* entry under dri, means one.
 */
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "util/util.h"

namespace lumaxo::util {

bool HasGpu(const std::string& devRoot) {
  if (const char* software = std::getenv("LIBGL_ALWAYS_SOFTWARE")) {
    const std::string value = software;
    if (!value.empty() && value != "0" && value != "false") return false;
  }
  namespace fs = std::filesystem;
  // Filesystem errors, such as a missing dri directory, end the scan with false instead of
  // throwing.
  std::error_code ec;
  if (fs::exists(fs::path(devRoot) / "nvidiactl", ec)) return true;
  for (fs::directory_iterator it(fs::path(devRoot) / "dri", ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("renderD", 0) == 0 || name.rfind("card", 0) == 0) return true;
  }
  return false;
}

}  // namespace lumaxo::util
