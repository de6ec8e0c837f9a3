// Whole-file reading.
#include "util/file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "temp_dir.h"

namespace lumaxo::util {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// Writes 3 × 1024 × 1024 + 17 = 3,145,745 bytes, so a read done in small pieces must loop to the
// end. The '[' and ']' at each end show the first and last bytes land in place.
TEST(ReadWholeFile, ReadsEverythingOrReportsTheError) {
  TempDir dir;
  std::string big(3 * 1024 * 1024 + 17, 'x');
  big[0] = '[';
  big.back() = ']';
  const fs::path file = dir.Write("big.json", big);
  const auto read = ReadWholeFile(file.string());
  EXPECT_EQ(read.error, "");
  EXPECT_EQ(read.value, big);

  // An empty file counts as a success with an empty value, not as an error.
  const auto empty = ReadWholeFile(dir.Write("empty.json", "").string());
  EXPECT_EQ(empty.error, "");
  EXPECT_EQ(empty.value, "");

  // The step and the file, then the system's own words.
  const struct {
    fs::path path;
    std::string error;
  } failures[] = {
      {dir.Path() / "missing.json",
       "read " + (dir.Path() / "missing.json").string() + ": No such file or directory"},
      {dir.Path(), "read " + dir.Path().string() + ": Is a directory"},
  };
  // Each failure leaves the value empty, and its error starts with "read <path>: ". Both a missing
  // path and a folder fail at that read step.
  for (const auto& f : failures) {
    const auto failed = ReadWholeFile(f.path.string());
    EXPECT_EQ(failed.error, f.error);
    EXPECT_EQ(failed.value, "");
  }
}

}  // namespace
}  // namespace lumaxo::util
