// The wire-format parser: log text cut into records, as LogData or as views
// for the receiver's fast path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"

namespace lumaxo::ingest {

// A record holding only the level of a one-byte level text ("1".."7").
model::LogData makeLogObject(std::string_view levelChar);

struct ParseResult {
  model::Batch batch;
  // True when the batch's first record is a continuation record (only Data
  // set): the text in front of the chunk's first record start.
  bool startsWithContinuation = false;
  // Text of the first record whose time could not be read; the records are
  // still all in `batch` (that one with an empty Time).
  std::string error;
};

// Cuts one chunk of log text into records. A record starts with "<", a level
// byte, "> " and a date YYYY-MM-DD at the chunk's start or after a newline;
// text in front of the first start is a continuation record. Message text is
// kept whole but for record ends (the newline before a record start, a
// newline ending the chunk). Examples in parser.cpp.
ParseResult parsingLogData(std::string_view chunk);

// ---- the same parse without a string per field (the receiver's fast path) ----

// One record as views into the parsed chunk; Level and JobId may also view
// static text. The views are valid while the chunk is.
struct LogView {
  std::string_view Level, JobId, ServiceName, FunctionName, Data;
  char TimeText[19] = {};
  unsigned char TimeLength = 0;  // 19, or 0 when the time was unreadable
  std::string_view Time() const { return {TimeText, TimeLength}; }
};

// A parsed chunk. Keep one per connection and parse into it again and again:
// its storage is reused, which matters far more than the parse itself.
struct ViewBatch {
  std::vector<LogView> records;
  bool startsWithContinuation = false;  // as in ParseResult
  std::string error;                    // as in ParseResult
};

// Exactly the records of parsingLogData(chunk), as views. Clears `out` first.
void ParseLogViews(std::string_view chunk, ViewBatch& out);

// Where a piece of `chunk` that starts at `from` (a record start, or 0) may
// end once it holds at least `bytes`: at the first record start on a later
// line, or at the chunk's end. The pieces parsed one by one give the chunk's
// records, as only the first can begin with a continuation.
std::size_t RecordBoundaryAfter(std::string_view chunk, std::size_t from, std::size_t bytes);

}  // namespace lumaxo::ingest
