// A light scan over JSON text that follows strings and nesting without
// building anything: where values begin and end, and the number grammar.
// The reader cuts large lists with it, the event channel cuts large events
// and checks numbers in payloads with it.
//
//   SkipString  "a\"b",1      at 0  => 6
//   SkipValue   [1,{"a":"]"}],2  at 0 => 13
//   SkipValue   [1,}         at 0  => npos (brackets do not match)
//   JsonNumberLength  -0.5e3,  => 6;  01 => 1 ("0", then something else);  1. => 0
#pragma once

#include <cstddef>
#include <string_view>

namespace lumaxo::text {

// The end of the string whose opening quote is at `i`, or npos when it is not
// closed. Escapes are stepped over, not checked.
std::size_t SkipString(std::string_view text, std::size_t i);

// The end of the value that starts at `i`, or npos. Strings and the nesting
// of brackets and braces are followed; what stands between them is not
// checked. A scalar ends at white space or punctuation.
std::size_t SkipValue(std::string_view text, std::size_t i);

// The length of the JSON number at the start of [p, end), or 0 when none
// starts there or it is malformed ("-", "1.", "2e+").
std::size_t JsonNumberLength(const char* p, const char* end);

// Whether `token` is exactly one JSON number.
inline bool IsJsonNumber(std::string_view token) {
  return !token.empty() &&
         JsonNumberLength(token.data(), token.data() + token.size()) == token.size();
}

inline bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

}  // namespace lumaxo::text
