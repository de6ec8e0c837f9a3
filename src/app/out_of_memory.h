// Running out of memory on a large file is told like any other failure of
// that file, not left to end the program.
#pragma once

#include <new>
#include <string>
#include <utility>

#include "util/result.h"

namespace lumaxo::app {

// Runs `operation` (which answers a Result) and answers what it answers; a
// std::bad_alloc on the way fails with "<what>: not enough memory", where
// `what` says what was done to which file ("read /tmp/a.json").
template <class Operation>
auto CatchOutOfMemory(const std::string& what, Operation&& operation)
    -> decltype(std::forward<Operation>(operation)()) {
  try {
    return std::forward<Operation>(operation)();
  } catch (const std::bad_alloc&) {
    return Fail(what + ": not enough memory");
  }
}

}  // namespace lumaxo::app
