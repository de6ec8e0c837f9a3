// Decoding a log list in runs, for lists too large to hold decoded at once
// (Load Files). A large list is read twice: first only checked, to learn
// that the whole list decodes, then decoded into records that are handed
// on run by run, so that a list that fails hands on nothing. The second
// read goes over the pieces the first one found without scanning for them
// again.

#include <simdjson.h>

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "json/detail/decoder.h"
#include "json/detail/errors.h"
#include "json/detail/pieces.h"
#include "json/detail/records.h"
#include "json/detail/scan.h"
#include "json/detail/window.h"
#include "json/json.h"

namespace lumaxo::json {
namespace {

namespace dom = simdjson::dom;
using namespace detail;  // NOLINT(google-build-using-namespace): the reader's own parts

// Hands the records of a list decoded whole on in runs of about runBytes of
// data each.
void handOnInRuns(std::span<const model::LogData> records, std::size_t runBytes,
                  const LogRunHandler& run) {
  std::size_t begin = 0;
  while (begin < records.size()) {
    std::size_t end = begin, bytes = 0;
    while (end < records.size() && (end == begin || bytes < runBytes)) {
      bytes += records[end++].Data.size();
    }
    run(records.subspan(begin, end - begin), records.size());
    begin = end;
  }
}

// Reads the large list whose '[' is at `open` in pieces, twice (see the top
// of this file). Returns the number of records, or none when the scan met
// something it does not expect and the text is to be parsed whole.
Result<std::optional<std::size_t>> decodeInPieces(Window& text, std::size_t open,
                                                  std::size_t runBytes, const LogRunHandler& run) {
  Decoder d;
  RecordRun records;
  std::size_t count = 0;  // records read
  std::size_t total = 0;  // in the whole list, once known
  PieceSpans spans;       // found by the first read, gone over by the second
  auto readAll = [&](bool handOn) {
    std::size_t bytes = 0;
    count = 0;
    records.used = 0;
    records.checkOnly = !handOn;
    auto flush = [&] {
      if (handOn && records.used > 0) run({records.store.data(), records.used}, total);
      count += records.used;
      records.used = 0;
      bytes = 0;
    };
    Result<Scan> scan = ForEachPiece(
        d, text, open,
        [&](dom::array array, std::size_t) -> Result<void> {
          const std::size_t before = records.used;
          Result<void> read = ReadLogArray(array, records, count + before, nullptr);
          if (!read.ok()) return read;
          if (!handOn) {
            flush();
            return Ok();
          }
          for (std::size_t i = before; i < records.used; ++i) {
            bytes += records.store[i].Data.size();
          }
          if (bytes >= runBytes) flush();
          return Ok();
        },
        &spans);
    if (scan.ok() && scan.value == Scan::Read) flush();
    return scan;
  };
  Result<Scan> checked = readAll(false);
  if (!checked.ok()) return Fail(checked);
  if (checked.value == Scan::ParseWhole) return Ok(std::optional<std::size_t>{});
  total = count;
  Result<Scan> decoded = readAll(true);
  if (!decoded.ok()) return Fail(decoded);
  // Only a text that changed since the first read is found broken now; it
  // is worded as the parser words a broken structure.
  if (decoded.value != Scan::Read) return NotJson(simdjson::TAPE_ERROR);
  return Ok(std::optional<std::size_t>{count});
}

// Decodes the log list in `text` in runs (see DecodeLogListInRuns).
Result<std::size_t> decodeInRuns(Window& text, std::size_t runBytes, const LogRunHandler& run) {
  // Judged before reading on: that may move the window's bytes elsewhere.
  const bool startsWell = CheckStart(text.Start(3)).ok();
  const bool large = text.Has(2 * pieceBytes - 1);  // not read whole
  const std::size_t open = text.SkipSpace(0);
  if (!text.Error().empty()) return Fail(text.Error());
  if (startsWell && large && text.Has(open) && text.At(open) == '[') {
    Result<std::optional<std::size_t>> count = decodeInPieces(text, open, runBytes, run);
    if (!count.ok()) return Fail(count);
    if (count.value) return Ok(*count.value);
    // The scan met something unexpected: the parser's verdict on the whole.
  }
  Result<std::string_view> json = text.Whole();
  if (!json.ok()) return Fail(json);
  Result<model::Batch> whole = DecodeLogList(json.value);
  if (!whole.ok()) return Fail(whole);
  handOnInRuns(whole.value, runBytes, run);
  return Ok(whole.value.size());
}

}  // namespace

Result<std::size_t> DecodeLogListInRuns(std::string_view json, std::size_t runBytes,
                                        const LogRunHandler& run) {
  Window text(json);
  return decodeInRuns(text, runBytes, run);
}

Result<std::size_t> DecodeLogListInRuns(const TextReader& read, std::size_t runBytes,
                                        const LogRunHandler& run) {
  Window text(read);
  return decodeInRuns(text, runBytes, run);
}

}  // namespace lumaxo::json
