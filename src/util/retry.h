// System calls that a signal can interrupt before they have done anything.
#pragma once

#include <cerrno>

namespace lumaxo::util {

// Calls `call` (a system call that answers -1 and sets errno on failure)
// until it is not interrupted by a signal (EINTR), and returns its last
// answer: a signal handler that happens to run is no failure of the call.
//   const ssize_t n = RetryInterrupted([&] { return ::read(fd, buf, size); });
template <class Call>
auto RetryInterrupted(Call&& call) {
  for (;;) {
    const auto answer = call();
    if (answer >= 0 || errno != EINTR) return answer;
  }
}

}  // namespace lumaxo::util
