// Repair of text that the parser refuses but the program reads: simdjson
// refuses a document with invalid UTF-8 anywhere, a \u escape of a lone
// surrogate, and numbers beyond 64-bit integers and doubles. The program
// reads the first two as U+FFFD and never reads a number, so such a text is
// parsed again from a repaired copy.
//
//   ["a<FF>b"]               =>  ["a<EF BF BD>b"]   (bytes in <>: U+FFFD)
//   ["\ud800x"]              =>  ["\ufffdx"]
//   {"n": 1e999, "d": "x"}   =>  {"n": 0, "d": "x"}
#pragma once

#include <string>
#include <string_view>

namespace lumaxo::json::detail {

// Copies `json` into `out` with, inside strings, each byte that is not part
// of well-formed UTF-8 replaced by U+FFFD and each \u escape of a lone
// surrogate by \ufffd; and each number outside strings replaced by 0.
// Anything malformed is copied as it is, so it stays malformed. Returns
// whether anything was replaced (only then is the copy worth parsing).
bool RepairText(std::string_view json, std::string& out);

}  // namespace lumaxo::json::detail
