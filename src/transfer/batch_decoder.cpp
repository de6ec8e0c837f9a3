#include "transfer/batch_decoder.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "text/utf8.h"
#include "transfer/byte_batch.h"

namespace lumaxo::transfer {
namespace {

bool isHighSurrogate(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLowSurrogate(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

// A text of the batch as the page's string holds it, in UTF-16 units.
class PageText {
 public:
  // Text that the check found ASCII, which the page reads one byte a unit.
  static PageText Ascii(std::string_view bytes) {
    PageText t;
    t.ascii_ = bytes;
    t.isAscii_ = true;
    return t;
  }

  // UTF-8 as TextDecoder("utf-8") decodes it: a maximal part of a sequence
  // that does not complete (or a byte that starts none) is one U+FFFD.
  static PageText Decoded(std::string_view bytes) {
    PageText t;
    t.units_.reserve(bytes.size());
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const unsigned char* const end = p + bytes.size();
    while (p < end) {
      if (*p < 0x80) {
        t.units_ += static_cast<char16_t>(*p++);
        continue;
      }
      const auto avail = static_cast<std::size_t>(end - p);
      const std::size_t valid = text::Utf8ValidPrefix(p, avail);
      const std::size_t length = text::Utf8LeadLength(*p);
      if (length == 0 || valid < length) {
        t.units_ += u'\uFFFD';
        p += std::max<std::size_t>(valid, 1);
        continue;
      }
      const std::uint32_t cp = text::Utf8CodePoint(p, length);
      if (cp >= 0x10000) {
        t.units_ += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
        t.units_ += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
      } else {
        t.units_ += static_cast<char16_t>(cp);
      }
      p += length;
    }
    return t;
  }

  std::size_t size() const { return isAscii_ ? ascii_.size() : units_.size(); }

  // Units [from, to) as UTF-8; a surrogate without its other half as the
  // three bytes of its own value.
  std::string Slice(std::size_t from, std::size_t to) const {
    if (isAscii_) return std::string(ascii_.substr(from, to - from));
    std::string out;
    out.reserve(3 * (to - from));
    for (std::size_t i = from; i < to; ++i) {
      const char16_t u = units_[i];
      if (isHighSurrogate(u) && i + 1 < to && isLowSurrogate(units_[i + 1])) {
        text::AppendUtf8(out, 0x10000 + ((std::uint32_t{u} - 0xD800) << 10) +
                                  (std::uint32_t{units_[i + 1]} - 0xDC00));
        ++i;
      } else {
        text::AppendUtf8(out, u);
      }
    }
    return out;
  }

 private:
  std::string_view ascii_;
  bool isAscii_ = false;
  std::u16string units_;
};

// Well-formed UTF-8 has one UTF-16 unit a byte only when it is all ASCII;
// the check made sure of that for the texts that claim it.
PageText read(std::string_view bytes, std::uint64_t units) {
  return bytes.size() == units ? PageText::Ascii(bytes) : PageText::Decoded(bytes);
}

}  // namespace

Result<DecodedBatch> DecodeBatch(const BatchView& view) {
  const PageText narrow = PageText::Ascii(view.dataText.substr(0, view.narrowUnits));
  const PageText wide =
      read(view.dataText.substr(view.narrowUnits), view.dataUnits - view.narrowUnits);
  const PageText words = read(view.wordText, view.wordUnits);
  if (narrow.size() + wide.size() != view.dataUnits) {
    return Fail("the data text decodes to " + std::to_string(narrow.size() + wide.size()) +
                " UTF-16 units, not " + std::to_string(view.dataUnits));
  }
  if (words.size() != view.wordUnits) {
    return Fail("the word text decodes to " + std::to_string(words.size()) + " UTF-16 units, not " +
                std::to_string(view.wordUnits));
  }

  DecodedBatch out;
  const PageText source = PageText::Decoded(view.source);
  out.source = source.Slice(0, source.size());
  out.continues = (view.flags & kFlagContinues) != 0;

  std::vector<std::string> wordList;
  wordList.reserve(view.words);
  std::uint32_t from = 0;
  for (std::uint32_t i = 0; i < view.words; ++i) {
    const std::uint32_t to = ReadU32(view.wordEnds + 4 * std::size_t{i});
    wordList.push_back(words.Slice(from, to));
    from = to;
  }

  // A record's data is in its slot: the narrow records' slots first, then
  // the wide ones', each part in record order.
  const std::uint32_t narrowCount = view.records - view.wideRecords;
  std::uint32_t nextNarrow = 0, nextWide = 0;
  out.records.reserve(view.records);
  for (std::uint32_t r = 0; r < view.records; ++r) {
    std::uint32_t slot;
    if (nextWide < view.wideRecords && ReadU32(view.wide + 4 * std::size_t{nextWide}) == r) {
      slot = narrowCount + nextWide++;
    } else {
      slot = nextNarrow++;
    }
    const std::uint32_t begin =
        slot == 0 ? 0 : ReadU32(view.dataEnds + 4 * (std::size_t{slot} - 1));
    const std::uint32_t end = ReadU32(view.dataEnds + 4 * std::size_t{slot});
    model::LogData& record = out.records.emplace_back();
    const unsigned char* refs = view.refs + 4 * kWordsPerRecord * r;
    record.JobId = wordList[ReadU32(refs)];
    record.Level = wordList[ReadU32(refs + 4)];
    record.ServiceName = wordList[ReadU32(refs + 8)];
    record.Time = wordList[ReadU32(refs + 12)];
    record.FunctionName = wordList[ReadU32(refs + 16)];
    if (begin == end) continue;
    record.Data = begin < view.narrowUnits
                      ? narrow.Slice(begin, end)
                      : wide.Slice(begin - view.narrowUnits, end - view.narrowUnits);
  }
  return Ok(std::move(out));
}

Result<DecodedBatch> ReadBatch(const void* data, std::size_t size) {
  const Result<BatchView> checked = CheckBatch(data, size);
  if (!checked.ok()) return Fail(checked);
  return DecodeBatch(checked.value);
}

}  // namespace lumaxo::transfer
