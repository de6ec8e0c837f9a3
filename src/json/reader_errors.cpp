// The wording of the reader's failures (see detail/errors.h).

#include <simdjson.h>

#include <string>
#include <string_view>
#include <utility>

#include "json/detail/errors.h"

namespace lumaxo::json::detail {

namespace dom = simdjson::dom;

// Gives the type with its article so that it reads inside a sentence, as in "..., found an array".
// The three number kinds all read as "a number".
std::string_view TypeName(dom::element_type type) {
  switch (type) {
    case dom::element_type::ARRAY:
      return "an array";
    case dom::element_type::OBJECT:
      return "an object";
    case dom::element_type::INT64:
    case dom::element_type::UINT64:
    case dom::element_type::DOUBLE:
      return "a number";
    case dom::element_type::STRING:
      return "a string";
    case dom::element_type::BOOL:
      return "a boolean";
    case dom::element_type::NULL_VALUE:
      return "null";
  }
  // Every listed case returns, so only a value outside these enumerators gets here.
  return "a value";
}

// Completes the sentence that NotJson begins. Any code not listed here gets the generic structural
// wording, including TAPE_ERROR, which the run decoder passes in.
std::string_view SyntaxDetail(simdjson::error_code code) {
  switch (code) {
    case simdjson::EMPTY:
      return "it holds no value";
    case simdjson::UTF8_ERROR:
      return "it holds bytes that are not UTF-8 outside a string";
    case simdjson::UNCLOSED_STRING:
      return "a string is not closed";
    case simdjson::STRING_ERROR:
      return "a string holds an invalid escape sequence";
    case simdjson::UNESCAPED_CHARS:
      return "a string holds a control character that is not escaped";
    case simdjson::NUMBER_ERROR:
      return "a number is invalid";
    case simdjson::T_ATOM_ERROR:
    case simdjson::F_ATOM_ERROR:
    case simdjson::N_ATOM_ERROR:
      return "a word is not true, false or null";
    case simdjson::DEPTH_ERROR:
      return "arrays and objects are nested too deeply";
    case simdjson::CAPACITY:
      return "it is too large to read (4 GB at most)";
    case simdjson::MEMALLOC:
      return "there is not enough memory to read it";
    case simdjson::TRAILING_CONTENT:
      return "something follows the value";
    default:
      return "a bracket, brace, comma, colon or quote is missing or out of place";
  }
}

// For example, NUMBER_ERROR yields "Not valid JSON: a number is invalid."
Failure NotJson(simdjson::error_code code) {
  std::string message = "Not valid JSON: ";
  message.append(SyntaxDetail(code)).push_back('.');
  return Fail(std::move(message));
}

// The caller writes the whole sentence, often with Found. Only the final period is added here.
Failure WrongShape(std::string message) {
  message.push_back('.');
  return Fail(std::move(message));
}

// Found("Expected a JSON array of log records", OBJECT) gives "Expected a JSON array of log
// records, found an object".
std::string Found(std::string_view expected, dom::element_type type) {
  return std::string(expected) + ", found " + std::string(TypeName(type));
}

// Both parts are optional, and a record of 0 means no record. Job "a" with record 3 gives `Job
// "a": log record 3: `. Record 3 alone gives `Log record 3: `. With neither, the result is empty.
// The lowercase "log" continues the sentence after the job.
std::string Where::Prefix() const {
  std::string text;
  if (job != nullptr) text.append("Job \"").append(*job).append("\": ");
  if (record != 0) {
    text.append(text.empty() ? "Log record " : "log record ");
    text.append(std::to_string(record)).append(": ");
  }
  return text;
}

Result<void> CheckStart(std::string_view json) {
  // An empty text and a text that starts with a byte-order mark get their own wording, so these
  // cases never reach the parser's generic codes. substr copes with texts shorter than three
  // bytes.
  if (json.empty()) return Fail("Not valid JSON: the content is empty.");
  if (json.substr(0, 3) == "\xEF\xBB\xBF") {
    return Fail("Not valid JSON: it begins with a byte-order mark.");
  }
  return Ok();
}

}  // namespace lumaxo::json::detail
