// The one exception guard of the shell: every callback that GLib, GTK or
// WebKit calls, and every thread the shell starts, runs its body through it,
// so nothing unwinds through C frames or ends a thread with an exception.
#pragma once

#include <exception>
#include <utility>

#include "logger/logger.h"

namespace lumaxo::gtk::detail {

// Runs `fn`; anything thrown becomes an error entry in the diagnostic log.
template <class F>
void Guarded(const char* where, F&& fn) noexcept {
  try {
    std::forward<F>(fn)();
  } catch (const std::exception& e) {
    logger::Error(where, ": ", e.what());
  } catch (...) {
    logger::Error(where, ": unknown exception");
  }
}

// The same for a callback that answers the toolkit: `fallback` when `fn`
// throws.
template <class R, class F>
R Guarded(const char* where, R fallback, F&& fn) noexcept {
  R result = fallback;
  Guarded(where, [&] { result = std::forward<F>(fn)(); });
  return result;
}

}  // namespace lumaxo::gtk::detail
