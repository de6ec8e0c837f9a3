// How the reader words a failure: what the parser refused, what a value was
// found to be instead of what was expected, and where in a list or map it
// stood. Every message the reader gives is made here, and ends with a full
// stop; only a failure to read the text itself (a file) is passed on as the
// reader of the text worded it.
//
//   NotJson(UNCLOSED_STRING)        =>  Not valid JSON: a string is not closed.
//   Where{&job, 3}.Prefix()         =>  Job "j1": log record 3:
//   Found("Expected a JSON string", ARRAY)  =>  Expected a JSON string, found an array
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "util/result.h"

namespace lumaxo::json::detail {

// "an array", "a number", "null", ...
std::string_view TypeName(simdjson::dom::element_type type);

// What is wrong with a text the parser refused: "a string is not closed".
std::string_view SyntaxDetail(simdjson::error_code code);

// The failure of a text the parser refused.
Failure NotJson(simdjson::error_code code);

// The failure of a text that is JSON but not of the shape asked for:
// `message` and a full stop.
Failure WrongShape(std::string message);

// "<expected>, found <what type is>".
std::string Found(std::string_view expected, simdjson::dom::element_type type);

// Where a value stands, for messages; built into text only on failure.
struct Where {
  const std::string_view* job = nullptr;  // the job id of a log map entry
  std::size_t record = 0;                 // 1-based number in a log list, 0 if none

  // "Job \"j1\": log record 3: ", "Log record 3: ", "Job \"j1\": " or "".
  std::string Prefix() const;
};

// Refuses a text that cannot be JSON at all: an empty one, or one that
// begins with a byte-order mark.
Result<void> CheckStart(std::string_view json);

}  // namespace lumaxo::json::detail
