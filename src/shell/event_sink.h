// Where the back end's events go. The shell implements it; tests record.
#pragma once

#include <string>
#include <string_view>

namespace lumaxo::shell {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Hands a named event to the page. `argsJson` is a JSON array holding the
  // event's payload values ("[]" for none), already encoded by the caller.
  // Callable from any thread; one thread's events arrive in call order.
  virtual void Emit(std::string_view name, std::string argsJson) = 0;
};

}  // namespace lumaxo::shell
