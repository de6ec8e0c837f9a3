// What the page needs to know of a stored batch before it reads its records:
// who sent it, which jobs it holds with their levels counted, where each
// job's records are in it, and the times it spans. The page builds its tabs,
// badges and lists of a long session from these alone and asks for a batch's
// body only when it reads one of its records.
//
// A summary is one compact JSON object, keys in this order, every number an
// integer, the texts as the batch holds them (escaped as json.h writes):
//
//   {"number":12,"count":600,"source":"tcp:10.0.0.5:4100#3","continues":true,
//    "head":{"job":"job-1","level":"Info","service":"api"},
//    "jobs":[{"id":"job-1","service":"api","levels":{"Info":595,"Error":3},
//             "runs":[[1,597],[599,1]]},
//            {"id":"job-2","service":"db","levels":{"Debug":1},"runs":[[598,1]]}],
//    "times":["2026-12-16 10:00:00","2026-12-16 10:00:09"]}
//
//   head    record 0 alone: with "continues" it is the rest of the record its
//           source sent last, which the page appends there and never counts
//           again, so it is kept out of "jobs"
//   jobs    records 1 to count-1, each job in the order it first appears
//           there; "service" is that first record's service name, "levels"
//           counts the records by level text (in the order each level first
//           appears; the empty level is the key ""), and "runs" are the
//           job's record indexes as [start, length], ascending, adjacent ones
//           merged. A batch of one record has "jobs":[]
//   times   the time texts of the first and the last record, unparsed (the
//           same record's twice for a batch of one)
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "util/result.h"

namespace lumaxo::store {

// The summary of `batch` (transfer/byte_batch.h), which is stored under
// `number`. Fails, saying why, on a batch of no records and on one the page
// would refuse for its layout (CheckBatch) or its words (texts that do not
// decode to their lengths). It reads the words and tables, not the records'
// data text, which the store's checksums keep as the program packed it.
// Words that cut a character in two or are not UTF-8 (which the program's
// writer never makes) are read as the page reads them.
Result<std::string> SummarizeBatch(std::span<const unsigned char> batch, std::uint64_t number);

}  // namespace lumaxo::store
