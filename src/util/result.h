// A value or the reason there is none, and errno as text.
#pragma once

#include <string>

namespace lumaxo {

// The value of an operation that can fail, or why it failed (error
// non-empty; value then holds nothing of use).
template <class T>
struct Result {
  T value{};
  std::string error;
  bool ok() const { return error.empty(); }
};

namespace util {

// The system's text for an errno value ("No such file or directory"). Safe
// on any thread, unlike strerror.
std::string ErrnoText(int err);

}  // namespace util
}  // namespace lumaxo
