// A record batch (byte_batch.h) read back into records, exactly as the page
// reads it (frontend/src/transfer/byteBatch.js, after the extension's
// CheckBatch): for the tests, the fuzz targets and the benchmarks, which look
// at what the program hands the page. The program itself never decodes a
// batch.
//
// Each text becomes what the page's string holds, written as UTF-8: the page
// decodes a text with TextDecoder, so a malformed sequence (which the
// program's writer never produces) reads as one U+FFFD per maximal part, and
// it cuts texts at UTF-16 ends, so an end inside a character beyond U+FFFF
// leaves half of a surrogate pair on each side, written here as the three
// bytes ED xx xx that such a unit takes (as WTF-8 writes it).
//
//   ReadBatch(bytes of the example in byte_batch.h)
//     => records {j, Info, s, T, f, "hé"}, {j, Warn, s, T, f, ""};
//        source "tcp:a#1", continues false
#pragma once

#include <cstddef>
#include <string>

#include "model/model.h"
#include "transfer/batch_view.h"
#include "util/result.h"

namespace lumaxo::transfer {

struct DecodedBatch {
  model::Batch records;
  std::string source;
  bool continues = false;

  friend bool operator==(const DecodedBatch&, const DecodedBatch&) = default;
};

// The records of a batch that CheckBatch accepted. Fails where the page
// drops a batch that passed the check: a text that does not decode to the
// UTF-16 units its header gives.
Result<DecodedBatch> DecodeBatch(const BatchView& view);

// CheckBatch, then DecodeBatch: what the page's store gets from `size` bytes
// at `data`, or why it gets nothing.
Result<DecodedBatch> ReadBatch(const void* data, std::size_t size);

}  // namespace lumaxo::transfer
