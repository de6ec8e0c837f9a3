// One decoding: this thread's parser, and a buffer for the pieces of a large
// text. simdjson parses and checks every byte (choosing the fastest code for
// the processor at run time); values are then copied out of its parsed form.
#pragma once

#include <simdjson.h>

#include <string>
#include <string_view>
#include <utility>

#include "json/detail/errors.h"
#include "util/result.h"

namespace lumaxo::json::detail {

class Decoder {
 public:
  Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder();

  // Parses `json`; the root stays valid until the next parse. A text that is
  // refused for invalid UTF-8, a lone surrogate or a number out of range is
  // parsed repaired (detail/repair.h).
  Result<simdjson::dom::element> Parse(std::string_view json);

  // Where a piece of a large text is put together for parsing.
  std::string piece;

 private:
  simdjson::dom::parser& parser_;
};

// Parses `json` whole and hands its root to `read(root, value)`, which
// answers with a Result<void>.
template <class T, class Read>
Result<T> Decode(std::string_view json, Read read) {
  if (Result<void> start = CheckStart(json); !start.ok()) return Fail(start);
  Decoder d;
  Result<simdjson::dom::element> root = d.Parse(json);
  if (!root.ok()) return Fail(root);
  T value{};
  if (Result<void> done = read(root.value, value); !done.ok()) return Fail(done);
  return Ok(std::move(value));
}

}  // namespace lumaxo::json::detail
