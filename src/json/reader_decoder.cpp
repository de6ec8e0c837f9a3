// The parser a decoding uses (see detail/decoder.h).

#include <simdjson.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "json/detail/decoder.h"
#include "json/detail/errors.h"
#include "json/detail/repair.h"

namespace lumaxo::json::detail {
namespace {

namespace dom = simdjson::dom;

// The parser of this thread. Its buffers (several times the size of the
// text) are kept for the next document while they are small, and freed
// after a large one so that a thread does not hold them for good.
dom::parser& threadParser() {
  thread_local dom::parser parser;
  return parser;
}
constexpr std::size_t kKeptParserCapacity = 16 * 1024 * 1024;

}  // namespace

Decoder::Decoder() : parser_(threadParser()) {}

Decoder::~Decoder() {
  if (parser_.capacity() > kKeptParserCapacity) parser_ = dom::parser{};
}

Result<dom::element> Decoder::Parse(std::string_view json) {
  dom::element root;
  simdjson::error_code code = parser_.parse(json.data(), json.size()).get(root);
  if (code == simdjson::UTF8_ERROR || code == simdjson::STRING_ERROR ||
      code == simdjson::NUMBER_ERROR) {
    std::string repaired;
    if (RepairText(json, repaired)) code = parser_.parse(repaired).get(root);
  }
  if (code != simdjson::SUCCESS) return NotJson(code);
  return Ok(root);
}

}  // namespace lumaxo::json::detail
