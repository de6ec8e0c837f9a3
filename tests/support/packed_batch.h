// Reads a packed record batch (json::PackedBatchWriter) back into records,
// independently of the writer: the tests' view of what the page receives.
#pragma once

#include <string_view>

#include "common/json/json.h"

namespace lumaxo::testing {

// The records of a packed batch; an error when its parts do not fit together
// (counts, job indexes, lengths that do not end on a character or on the end
// of the text).
Result<Batch> DecodePackedBatch(std::string_view json);

}  // namespace lumaxo::testing
