// The one way a fallible operation answers: a value or the reason there is
// none. Make them with Ok(...) and Fail(...); errno as text.
#pragma once

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace lumaxo {

// The value of an operation that can fail, or why it failed (error
// non-empty; value then holds nothing of use).
template <class T>
struct Result {
  T value{};
  std::string error;
  bool ok() const { return error.empty(); }
};

// An operation that gives nothing back but can fail.
template <>
struct Result<void> {
  std::string error;
  bool ok() const { return error.empty(); }
};

// A success holding `value`.
template <class T>
Result<std::decay_t<T>> Ok(T&& value) {
  return {std::forward<T>(value), {}};
}
inline Result<void> Ok() { return {}; }

// A failure, which becomes a Result of any type. The reason is never empty:
// an empty error would read as a success.
struct Failure {
  std::string error;
  template <class T>
  operator Result<T>() && {  // NOLINT(google-explicit-constructor): returned as any Result
    Result<T> result;
    result.error = std::move(error);
    return result;
  }
};
inline Failure Fail(std::string error) {
  if (error.empty()) error = "failed for an unknown reason";
  return {std::move(error)};
}
// The failure of another Result, passed on (its value dropped).
template <class T>
Failure Fail(const Result<T>& failed) {
  return Fail(failed.error);
}

namespace util {

// The system's text for an errno value ("No such file or directory"). Safe
// on any thread, unlike strerror.
std::string ErrnoText(int err);
// What failed, then the system's text, as every failed system call is told:
//   ErrnoMessage("read /tmp/a.json", ENOENT) => "read /tmp/a.json: No such file or directory"
std::string ErrnoMessage(std::string_view what, int err);

}  // namespace util
}  // namespace lumaxo
