// The "addLogData" event: records for the page and where they came from.
// Its argument list, as the receiver and Load Files write it:
//
//   [<packed batch>,{"source":"tcp:127.0.0.1:40112#3","continues":true}]
//
// The packed batch is PackedBatchWriter's (json.h). "source" names the
// connection ("tcp:<peer>#<n>") or loaded file ("file:<n>"); with "continues"
// true the batch's first record is the rest of that source's last record,
// cut by a read, and the page appends its data there.
#pragma once

#include <string>
#include <string_view>

#include "json/json.h"
#include "util/result.h"

namespace lumaxo::json {

inline constexpr std::string_view kAddLogData = "addLogData";

struct AddLogData {
  model::Batch batch;
  std::string source;
  bool continues = false;
};

// Writes the event's argument list into `out`; `appendBatch(out)` writes the
// packed batch. Pure ASCII when the batch is.
template <class AppendBatch>
void AppendAddLogDataArgs(std::string& out, AppendBatch&& appendBatch, std::string_view source,
                          bool continues) {
  out += '[';
  appendBatch(out);
  out += ",{\"source\":";
  AppendStringAscii(out, source);
  out += continues ? ",\"continues\":true}]" : ",\"continues\":false}]";
}

// Reads the argument list back: the page's view of the event, for tests and
// fuzz targets. An error when its parts do not fit together.
Result<AddLogData> DecodeAddLogData(std::string_view argsJson);

// The records of a packed batch; an error when its parts do not fit together
// (counts, word indexes, lengths that do not end on a character or on the
// end of the text). Written independently of the writer.
Result<model::Batch> DecodePackedBatch(std::string_view json);

}  // namespace lumaxo::json
