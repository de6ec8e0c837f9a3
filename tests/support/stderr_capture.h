// Sends everything written to standard error (fd 2, where the diagnostic log
// goes) into a temporary file while the object lives.
#pragma once

#include <string>

#include "temp_dir.h"

namespace lumaxo::testing {

class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // Everything written so far.
  std::string Text() const;

 private:
  TempDir dir_;
  int savedFd_ = -1;
};

}  // namespace lumaxo::testing
