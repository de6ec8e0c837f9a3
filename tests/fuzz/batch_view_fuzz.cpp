// The web process extension's check of a batch from shared memory: whatever
// the bytes, the check reads only inside them, and a batch it accepts can be
// walked through its views without leaving them, and decoded as the page
// decodes it (or dropped, as the page drops it) without leaving them either.
// A batch the decoder reads, packed again, reads back the same.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "half_pair.h"
#include "transfer/batch_decoder.h"
#include "transfer/batch_view.h"
#include "transfer/byte_batch.h"
#include "transfer/shared_batch.h"

using namespace lumaxo::transfer;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so that reading one byte past the end is caught.
  std::vector<std::uint8_t> copy(data, data + size);
  const unsigned char* base = copy.data();
  const lumaxo::Result<BatchView> c = CheckBatch(base, size);
  if (!c.ok()) return 0;
  const BatchView& v = c.value;
  auto inside = [&](const void* p, std::size_t n) {
    auto* q = static_cast<const unsigned char*>(p);
    return q >= base && q + n <= base + size;
  };
  if (!inside(v.dataText.data(), v.dataText.size()) ||
      !inside(v.wordText.data(), v.wordText.size()) || !inside(v.source.data(), v.source.size()) ||
      !inside(v.wordEnds, 4 * std::size_t{v.words}) ||
      !inside(v.refs, 4 * kWordsPerRecord * v.records) ||
      !inside(v.dataEnds, 4 * std::size_t{v.records}) ||
      !inside(v.wide, 4 * std::size_t{v.wideRecords})) {
    std::abort();
  }
  std::uint32_t previous = 0;
  for (std::uint32_t i = 0; i < v.records; ++i) {
    std::uint32_t end = ReadU32(v.dataEnds + 4 * std::size_t{i});
    if (end < previous || end > v.dataUnits) std::abort();
    previous = end;
    for (std::size_t k = 0; k < kWordsPerRecord; ++k) {
      if (ReadU32(v.refs + 4 * (kWordsPerRecord * i + k)) >= v.words) std::abort();
    }
  }
  if (v.dataUnits > v.dataText.size() || v.wordUnits > v.wordText.size()) std::abort();
  // The page decodes the narrow part one byte a character.
  if (v.wideRecords > v.records || v.narrowUnits > v.dataText.size()) std::abort();
  for (std::uint32_t i = 0; i < v.narrowUnits; ++i) {
    if (static_cast<unsigned char>(v.dataText[i]) >= 0x80) std::abort();
  }
  for (std::uint32_t i = 0; i < v.wideRecords; ++i) {
    std::uint32_t r = ReadU32(v.wide + 4 * std::size_t{i});
    if (r >= v.records || (i > 0 && r <= ReadU32(v.wide + 4 * (std::size_t{i} - 1)))) std::abort();
  }

  const lumaxo::Result<DecodedBatch> decoded = DecodeBatch(v);
  if (!decoded.ok()) return 0;
  if (decoded.value.records.size() != v.records) std::abort();
  // What the page holds is well-formed but for halves of surrogate pairs cut
  // by an end, which come back as U+FFFD when packed again: texts without
  // them pack and read back unchanged.
  static SharedBatchWriter writer;
  writer.Begin();
  bool halves = false;
  for (const lumaxo::model::LogData& r : decoded.value.records) {
    for (const std::string* t :
         {&r.JobId, &r.Level, &r.ServiceName, &r.Time, &r.FunctionName, &r.Data}) {
      halves = halves || lumaxo::fuzz::HoldsHalfPair(*t);
    }
    writer.Add(r);
  }
  const auto packed = writer.Pack(decoded.value.source, decoded.value.continues);
  if (!packed.ok()) std::abort();
  const lumaxo::Result<DecodedBatch> again = ReadBatch(packed.value.data(), packed.value.size());
  if (!again.ok()) std::abort();
  if (!halves && !(again.value == decoded.value)) std::abort();
  return 0;
}
