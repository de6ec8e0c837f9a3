// The words of a checked batch (transfer/byte_batch.h) as texts the page
// would hold, by word index. Shared by a batch's summary and its search,
// which read its job ids, levels and function names as the page does.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "transfer/batch_view.h"
#include "util/result.h"

namespace lumaxo::store::detail {

// The texts view the batch itself, or `owned` when they had to be decoded.
struct BatchWords {
  std::vector<std::string_view> text;
  std::vector<std::string> owned;
};

// Cuts the word text at its UTF-16 ends without decoding it where it is
// well-formed UTF-8 (one unit a character, two beyond U+FFFF), else reads
// the words as the page's decoder does. Fails only where that fails.
Result<void> ReadWords(const transfer::BatchView& v, BatchWords& words);

}  // namespace lumaxo::store::detail
