/*
 * Reads and raises the process's RLIMIT_NOFILE soft limit and probes the lowest free descriptor;
 * an unreadable or unlimited limit comes back as -1.
 */
#include "util/descriptors.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

namespace lumaxo::util {

long RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return -1;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    // A refused raise keeps the old limit, and that is what gets returned.
    if (setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur == RLIM_INFINITY ? -1 : static_cast<long>(limit.rlim_cur);
}

long DescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return -1;
  return static_cast<long>(limit.rlim_cur);
}

long LowestFreeDescriptor(int open) {
  const int fd = fcntl(open, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return -1;
  close(fd);
  return fd;
}

}  // namespace lumaxo::util
