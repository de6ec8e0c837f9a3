// Log records decoded from parsed arrays, into storage that is used again:
// a large list is decoded piece by piece, and the records of one run are
// written over those of the run before, keeping their strings' memory.
#pragma once

#include <simdjson.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "model/model.h"
#include "util/result.h"

namespace lumaxo::json::detail {

// Room for `count` records. Filling a large new block page by page costs
// more than decoding into it on some systems; large pages cut the page
// faults 512-fold. Only a hint: where it is refused, nothing changes.
void ReserveRecords(model::Batch& out, std::size_t count);

// Records decoded into storage that is used again: the first `used`
// records of `store` are this run's, the ones after them wait, with their
// strings' memory, to be written over.
struct RecordRun {
  model::Batch store;
  std::size_t used = 0;
  // Only checking: records are read for their verdict, their texts not kept.
  bool checkOnly = false;

  model::LogData& Next() {
    if (checkOnly) {
      if (store.empty()) store.emplace_back();
      ++used;
      return store.front();
    }
    if (used == store.size()) return store.emplace_back(), store[used++];
    model::LogData& record = store[used++];
    for (std::string* field : {&record.Level, &record.JobId, &record.ServiceName, &record.Time,
                               &record.FunctionName, &record.Data}) {
      field->clear();  // keeps its memory
    }
    return record;
  }
};

// Adds the elements of a log list to `out`: objects, or null for an empty
// record. Record numbers in messages go on from `numbered`; `job` names the
// log map entry the list belongs to, if any.
Result<void> ReadLogArray(simdjson::dom::array array, RecordRun& out, std::size_t numbered,
                          const std::string_view* job);
// The same, appending to a batch.
Result<void> ReadLogArray(simdjson::dom::array array, model::Batch& out,
                          const std::string_view* job);

}  // namespace lumaxo::json::detail
