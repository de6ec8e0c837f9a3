#include "store/detail/batch_words.h"

#include <cstddef>
#include <cstdint>

#include "model/model.h"
#include "text/utf8.h"
#include "transfer/batch_decoder.h"
#include "transfer/byte_batch.h"

namespace lumaxo::store::detail {
namespace {

using transfer::ReadU32;

// False when the text is not well-formed UTF-8 or an end falls inside a
// pair, and the page's own reading must decide.
bool cutWords(const transfer::BatchView& v, std::vector<std::string_view>& words) {
  words.reserve(v.words);
  const std::string_view text = v.wordText;
  if (v.wordUnits == text.size()) {  // ASCII: CheckBatch made sure
    std::uint32_t from = 0;
    for (std::uint32_t i = 0; i < v.words; ++i) {
      const std::uint32_t to = ReadU32(v.wordEnds + 4 * std::size_t{i});
      words.push_back(text.substr(from, to - from));
      from = to;
    }
    return true;
  }
  const auto* const begin = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = begin + text.size();
  const unsigned char* p = begin;
  std::uint64_t units = 0;
  for (std::uint32_t i = 0; i < v.words; ++i) {
    const std::uint32_t to = ReadU32(v.wordEnds + 4 * std::size_t{i});
    const unsigned char* const from = p;
    while (units < to) {
      if (p == end) return false;
      std::size_t n = 1;
      if (*p >= 0x80 && (n = text::Utf8SequenceLength(p, end)) == 0) return false;
      units += n == 4 ? 2 : 1;
      p += n;
    }
    if (units != to) return false;
    words.emplace_back(reinterpret_cast<const char*>(from), static_cast<std::size_t>(p - from));
  }
  return p == end;
}

// The words as the page reads them, through the records that name them.
Result<void> decodeWords(const transfer::BatchView& v, BatchWords& words) {
  Result<transfer::DecodedBatch> decoded = transfer::DecodeBatch(v);
  if (!decoded.ok()) return Fail(decoded);
  words.owned.assign(v.words, std::string());
  for (std::size_t r = 0; r < decoded.value.records.size(); ++r) {
    const model::LogData& record = decoded.value.records[r];
    const std::string* const fields[transfer::kWordsPerRecord] = {
        &record.JobId, &record.Level, &record.ServiceName, &record.Time, &record.FunctionName};
    for (std::size_t k = 0; k < transfer::kWordsPerRecord; ++k) {
      // Copied: one record may name a word twice.
      words.owned[ReadU32(v.refs + 4 * (transfer::kWordsPerRecord * r + k))] = *fields[k];
    }
  }
  words.text.assign(words.owned.begin(), words.owned.end());
  return Ok();
}

}  // namespace

Result<void> ReadWords(const transfer::BatchView& v, BatchWords& words) {
  words.text.clear();
  words.owned.clear();
  if (cutWords(v, words.text)) return Ok();
  words.text.clear();
  return decodeWords(v, words);
}

}  // namespace lumaxo::store::detail
