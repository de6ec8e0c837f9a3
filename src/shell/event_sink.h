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
  // The same for a payload the caller vouches for: one well-formed JSON
  // array, compact and pure ASCII (our own writer's output with non-ASCII as
  // \uXXXX). A sink may then skip checking and rewriting it; by default it
  // is treated like any other.
  virtual void EmitTrusted(std::string_view name, std::string argsJson) {
    Emit(name, std::move(argsJson));
  }
};

}  // namespace lumaxo::shell
