// Large lists are not parsed whole: that would take several times their
// size in parser memory. Their elements are found by a light scan that
// follows strings and nesting, and parsed in pieces of about a megabyte
// (detail/pieces.h) with the same parser, whose memory then stays small and
// is reused. Every piece is checked in full by the parser, so a list is
// accepted exactly when it would be as a whole; where the scan meets
// something it does not expect, the text is parsed whole instead, for the
// parser's own verdict.
//
//   [ {"a":"]"} , null ,{} ]   =>  elements {"a":"]"}, null, {}
//                                  pieces   [{"a":"]"},null,{}]  (all small)
//
// Templates, so that the callers' handling of each element and piece is
// inlined into the scan.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "json/detail/decoder.h"
#include "json/detail/fields.h"
#include "json/detail/pieces.h"
#include "json/detail/window.h"
#include "text/json_scan.h"
#include "util/result.h"

namespace lumaxo::json::detail {

inline std::size_t SkipSpace(std::string_view text, std::size_t i) {
  while (i < text.size() && text::IsJsonSpace(text[i])) ++i;
  return i;
}

// Texts below twice the piece size are parsed whole.
inline bool ReadWhole(std::size_t size) { return size / 2 < pieceBytes; }

// How a scan in pieces went, when nothing failed: every piece was read, or
// the scan met something it does not expect and the text is to be parsed
// whole.
enum class Scan { Read, ParseWhole };

// Where the pieces of a list lie in its text: [first, last) of their
// elements, in order.
using PieceSpans = std::vector<std::pair<std::size_t, std::size_t>>;

// Calls `element(start, end)` for each element of the array whose '[' is at
// `open`, in order, while it returns true. Returns the position after the
// closing ']', or npos when the array's structure is broken or `element`
// stopped.
template <class F>
std::size_t ForEachElement(Window& text, std::size_t open, F element) {
  std::size_t i = text.SkipSpace(open + 1);
  if (text.Has(i) && text.At(i) == ']') return i + 1;
  for (;;) {
    if (!text.Has(i)) return std::string_view::npos;
    const std::size_t end = text.SkipValue(i);
    if (end == std::string_view::npos || !element(i, end)) return std::string_view::npos;
    i = text.SkipSpace(end);
    if (!text.Has(i)) return std::string_view::npos;
    if (text.At(i) == ']') return i + 1;
    if (text.At(i) != ',') return std::string_view::npos;
    i = text.SkipSpace(i + 1);
  }
}

// Parses the large array whose '[' is at `open` in pieces of whole
// elements, calling `piece(array, text parsed so far)` for each, in order;
// a failure it answers stops the scan with that failure. With `spans`, the
// pieces found are written there; given spans that a whole read of the same
// text wrote, it goes over those pieces without scanning the text for them
// again. A failure to read the text stops it with the text's error, which
// goes before any other. ParseWhole when the scan meets something it does
// not expect; `piece` may have had pieces by then, which the caller drops.
template <class F>
Result<Scan> ForEachPiece(Decoder& d, Window& text, std::size_t open, F piece,
                          PieceSpans* spans = nullptr) {
  std::size_t first = std::string_view::npos;  // the piece's first element
  std::size_t last = 0;                        // the end of its last element
  Result<void> failed;
  const bool replay = spans != nullptr && !spans->empty();
  auto readPiece = [&]() -> Result<void> {
    if (spans != nullptr && !replay) spans->emplace_back(first, last);
    d.piece.clear();
    d.piece.reserve(last - first + 2 + simdjson::SIMDJSON_PADDING);
    d.piece.push_back('[');
    if (Result<void> copied = text.Copy(first, last, d.piece); !copied.ok()) return copied;
    d.piece.push_back(']');
    text.Release(last);
    Result<simdjson::dom::element> root = d.Parse(d.piece);
    if (!root.ok()) return Fail(root);
    if (Result<void> done = piece(AsArray(root.value), last - open); !done.ok()) return done;
    first = std::string_view::npos;
    return Ok();
  };
  auto stopped = [&](const Result<void>& why) -> Result<Scan> {
    if (!text.Error().empty()) return Fail(text.Error());
    return Fail(why);
  };
  if (replay) {
    for (const auto& [from, to] : *spans) {
      first = from;
      last = to;
      if (Result<void> done = readPiece(); !done.ok()) return stopped(done);
    }
    return Ok(Scan::Read);
  }
  const std::size_t end = ForEachElement(text, open, [&](std::size_t start, std::size_t stop) {
    if (first == std::string_view::npos) {
      first = start;
      text.Release(first);
    }
    last = stop;
    if (last - first >= pieceBytes) {
      failed = readPiece();
      return failed.ok();
    }
    return true;
  });
  if (!failed.ok()) return stopped(failed);
  const bool ended = end != std::string_view::npos && !text.Has(text.SkipSpace(end));
  if (!text.Error().empty()) return Fail(text.Error());
  if (!ended) return Ok(Scan::ParseWhole);
  if (first != std::string_view::npos) {
    if (Result<void> done = readPiece(); !done.ok()) return stopped(done);
  }
  return Ok(Scan::Read);
}

}  // namespace lumaxo::json::detail
