/*
 * Finds the executable's folder through the /proc/self/exe link, returning empty when the link
 * cannot be read.
 */
#include <filesystem>
#include <system_error>

#include "util/util.h"

namespace lumaxo::util {

std::string RootPath() {
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return {};
  return exe.parent_path().string();
}

}  // namespace lumaxo::util
