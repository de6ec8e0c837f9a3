/*
 * Creates a uniquely named folder under the system temporary directory with mkdtemp and removes it
 * recursively on destruction, ignoring any removal error. Write and ReadFile use binary mode, so
 * the bytes are kept as they are.
 */
#include "temp_dir.h"

#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace lumaxo::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "lumaxo-test-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so pattern must be a mutable string; afterwards it holds
  // the created path.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::Write(const std::string& name, const std::string& contents) const {
  auto full = path_ / name;
  // Missing parent folders are created, so name may contain subfolders such as "a/b.txt".
  std::filesystem::create_directories(full.parent_path());
  std::ofstream out(full, std::ios::binary);
  out << contents;
  return full;
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace lumaxo::testing
