// Log lists and maps of log lists held in memory (a bridge argument, a
// "Save As All" map): parsed whole when small, in pieces when large
// (detail/scan.h).

#include <simdjson.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "json/detail/decoder.h"
#include "json/detail/errors.h"
#include "json/detail/fields.h"
#include "json/detail/pieces.h"
#include "json/detail/records.h"
#include "json/detail/scan.h"
#include "json/detail/window.h"
#include "json/json.h"
#include "text/json_scan.h"

namespace lumaxo::json {

// The size of the pieces a large array is parsed in, 1 MiB. The run decoder treats a text as large
// from 2 * pieceBytes - 1 bytes on.
std::size_t detail::pieceBytes = std::size_t{1} << 20;

namespace {

namespace dom = simdjson::dom;
using namespace detail;  // NOLINT(google-build-using-namespace): the reader's own parts

// Reads the large array whose '[' is at `open` piece by piece into `out`.
Result<Scan> readLogListInPieces(Decoder& d, std::string_view text, std::size_t open,
                                 model::Batch& out, const std::string_view* job) {
  Window window(text);
  Result<Scan> scan =
      ForEachPiece(d, window, open, [&](dom::array array, std::size_t parsed) -> Result<void> {
        // This is judged before the read, because reading the piece fills `out`.
        const bool firstPiece = out.empty();
        if (Result<void> read = ReadLogArray(array, out, job); !read.ok()) return read;
        if (firstPiece) {
          // Room for the whole list at the first piece's density.
          const double perByte = static_cast<double>(out.size()) / static_cast<double>(parsed);
          ReserveRecords(out, static_cast<std::size_t>(perByte * text.size() * 1.05) + 16);
        }
        return Ok();
      });
  // When the scan falls back to a whole parse, it drops the records already read from the pieces.
  // Otherwise the whole parse would append them a second time.
  if (scan.ok() && scan.value == Scan::ParseWhole) out.clear();
  return scan;
}

// Reads a log list (an array, or null) into `out`. `job` names the map entry
// it belongs to, if any.
Result<void> readLogList(Decoder& d, std::string_view text, model::Batch& out,
                         const std::string_view* job) {
  const std::size_t open = SkipSpace(text, 0);
  // Only text that starts with '[' after any space, and is too large to read whole, goes piece by
  // piece.
  if (!ReadWhole(text.size()) && open < text.size() && text[open] == '[') {
    Result<Scan> scan = readLogListInPieces(d, text, open, out, job);
    if (!scan.ok()) return Fail(scan);
    // ParseWhole falls through to the whole parse below, with `out` already emptied.
    if (scan.value == Scan::Read) return Ok();
  }
  Result<dom::element> root = d.Parse(text);
  if (!root.ok()) return Fail(root);
  const dom::element_type type = root.value.type();
  // A null list adds no records and is not an error.
  if (type == dom::element_type::NULL_VALUE) return Ok();
  if (type != dom::element_type::ARRAY) {
    // At the top level the message is a full sentence. Inside a map entry, it follows the job's
    // prefix and reads "null" as also allowed.
    if (job == nullptr) return WrongShape(Found("Expected a JSON array of log records", type));
    return WrongShape(Where{job}.Prefix() +
                      Found("expected an array of log records or null", type));
  }
  return ReadLogArray(AsArray(root.value), out, job);
}

// Reads the large object whose '{' is at `open` entry by entry, each log
// list in pieces.
Result<Scan> readLogMapInPieces(Decoder& d, std::string_view text, std::size_t open,
                                std::map<std::string, model::Batch>& out) {
  // Walks the object's syntax by hand. Any deviation from the expected shape returns ParseWhole,
  // so that the whole parse gives the verdict. Entries already stored stay in `out`, and the
  // caller clears them.
  std::size_t i = SkipSpace(text, open + 1);
  if (i < text.size() && text[i] == '}') {
    i = i + 1;
  } else {
    for (;;) {
      if (i >= text.size() || text[i] != '"') return Ok(Scan::ParseWhole);
      const std::size_t keyEnd = text::SkipString(text, i);
      if (keyEnd == std::string_view::npos) return Ok(Scan::ParseWhole);
      // The key keeps its quotes, so it can be parsed on its own as a JSON string, which resolves
      // its escapes.
      const std::string_view keyText = text.substr(i, keyEnd - i);
      i = SkipSpace(text, keyEnd);
      if (i >= text.size() || text[i] != ':') return Ok(Scan::ParseWhole);
      i = SkipSpace(text, i + 1);
      if (i >= text.size()) return Ok(Scan::ParseWhole);
      const std::size_t valueEnd = text::SkipValue(text, i);
      if (valueEnd == std::string_view::npos) return Ok(Scan::ParseWhole);
      const std::string_view valueText = text.substr(i, valueEnd - i);

      Result<dom::element> keyRoot = d.Parse(keyText);
      if (!keyRoot.ok()) return Fail(keyRoot);
      const std::string key(AsString(keyRoot.value));
      // The view points into `key`. It names the job in error messages while that entry's list is
      // read.
      const std::string_view keyView = key;
      model::Batch records;
      // Each value goes through readLogList, so a large entry is again read in pieces.
      if (Result<void> read = readLogList(d, valueText, records, &keyView); !read.ok()) {
        return Fail(read);
      }
      // With a duplicate key, the last list wins, just as in the whole-parse loop.
      out.insert_or_assign(key, std::move(records));

      i = SkipSpace(text, valueEnd);
      if (i >= text.size()) return Ok(Scan::ParseWhole);
      if (text[i] == '}') {
        ++i;
        break;
      }
      if (text[i] != ',') return Ok(Scan::ParseWhole);
      i = SkipSpace(text, i + 1);
    }
  }
  // Anything but space after the closing '}' is left to the whole parse to report.
  if (SkipSpace(text, i) != text.size()) return Ok(Scan::ParseWhole);
  return Ok(Scan::Read);
}

}  // namespace

Result<model::Batch> DecodeLogList(std::string_view json) {
  if (Result<void> start = CheckStart(json); !start.ok()) return Fail(start);
  Decoder d;
  model::Batch records;
  if (Result<void> read = readLogList(d, json, records, nullptr); !read.ok()) return Fail(read);
  return Ok(std::move(records));
}

Result<std::map<std::string, model::Batch>> DecodeLogMap(std::string_view json) {
  using Map = std::map<std::string, model::Batch>;
  if (Result<void> start = CheckStart(json); !start.ok()) return Fail(start);
  Decoder d;
  Map jobs;
  const std::size_t open = SkipSpace(json, 0);
  if (!ReadWhole(json.size()) && open < json.size() && json[open] == '{') {
    Result<Scan> scan = readLogMapInPieces(d, json, open, jobs);
    if (!scan.ok()) return Fail(scan);
    if (scan.value == Scan::Read) return Ok(std::move(jobs));
    // Entries stored by a scan that gave up are dropped before the whole parse.
    jobs.clear();
  }
  Result<dom::element> root = d.Parse(json);
  if (!root.ok()) return Fail(root);
  const dom::element_type type = root.value.type();
  // A null map yields an empty map.
  if (type == dom::element_type::NULL_VALUE) return Ok(std::move(jobs));
  if (type != dom::element_type::OBJECT) {
    return WrongShape(Found("Expected a JSON object of job ids and log lists", type));
  }
  for (dom::key_value_pair field : AsObject(root.value)) {
    const dom::element_type valueType = field.value.type();
    model::Batch records;
    if (valueType == dom::element_type::ARRAY) {
      // The parsed key itself serves as the job name in messages.
      Result<void> read = ReadLogArray(AsArray(field.value), records, &field.key);
      if (!read.ok()) return Fail(read);
    } else if (valueType != dom::element_type::NULL_VALUE) {
      return WrongShape(Where{&field.key}.Prefix() +
                        Found("expected an array of log records or null", valueType));
    }
    jobs.insert_or_assign(std::string(field.key), std::move(records));
  }
  return Ok(std::move(jobs));
}

}  // namespace lumaxo::json
