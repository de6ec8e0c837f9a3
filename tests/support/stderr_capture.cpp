/*
 * Redirects fd 2 into a file in a temporary folder while the object lives; the destructor puts
 * back the saved descriptor.
 */
#include "stderr_capture.h"

#include <fcntl.h>
#include <unistd.h>

namespace lumaxo::testing {

StderrCapture::StderrCapture() {
  const std::string path = (dir_.Path() / "stderr.txt").string();
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  // On failure savedFd_ stays -1, so nothing is redirected or restored.
  if (fd < 0) return;
  savedFd_ = dup(2);
  dup2(fd, 2);
  close(fd);
}

StderrCapture::~StderrCapture() {
  if (savedFd_ < 0) return;
  dup2(savedFd_, 2);
  close(savedFd_);
}

std::string StderrCapture::Text() const { return ReadFile(dir_.Path() / "stderr.txt"); }

}  // namespace lumaxo::testing
