/*
 * Builds the names of saved log files: a local timestamp, then the job id with characters unfit
 * for a file name turned into "_", then ".json". ClaimName keeps a set of names the caller has
 * already used in one save, so colliding names get numbered suffixes.
 */
#include "app/file_names.h"

#include <cstring>

namespace lumaxo::app {

std::string SafeJobId(std::string_view jobId) {
  std::string safe(jobId);
  for (char& c : safe) {
    // The cast keeps bytes above 0x7F, which a signed char reads as negative, from counting as
    // below 0x20.
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || std::strchr("\\/:*?\"<>|", c) != nullptr) c = '_';
  }
  return safe;
}

std::string LogFileName(const std::tm& localTime, std::string_view jobId) {
  char stamp[32];
  const size_t n = std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &localTime);
  std::string name(stamp, n);
  name += '_';
  name += SafeJobId(jobId);
  name += ".json";
  return name;
}

std::tm LocalNow() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return local;
}

std::string ClaimName(const std::string& name, std::set<std::string>& taken) {
  if (taken.insert(name).second) return name;
  constexpr std::string_view kExt = ".json";
  // For example, if "x.json" is taken, the stem "x" gives "x-2.json", then "x-3.json".
  const std::string stem = name.ends_with(kExt) ? name.substr(0, name.size() - kExt.size()) : name;
  for (int n = 2;; ++n) {
    std::string candidate = stem + "-" + std::to_string(n) + std::string(kExt);
    if (taken.insert(candidate).second) return candidate;
  }
}

}  // namespace lumaxo::app
