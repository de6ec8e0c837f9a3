// Reading a batch laid out as byte_batch.h describes, from memory that came
// from another process: every length and offset is checked against the size
// before anything is read through it.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

#include "transfer/byte_batch.h"
#include "util/result.h"

namespace lumaxo::transfer {

// The sections of a checked batch, as views into the checked memory.
struct BatchView {
  std::uint32_t records = 0, words = 0, flags = 0;
  std::uint32_t wordUnits = 0, dataUnits = 0;
  std::uint32_t wideRecords = 0;
  // The narrow records' part of the data text, in bytes and units alike.
  std::uint32_t narrowUnits = 0;
  std::string_view dataText, wordText, source;
  const unsigned char* wordEnds = nullptr;  // `words` u32
  const unsigned char* refs = nullptr;      // 5 * `records` u32
  const unsigned char* dataEnds = nullptr;  // `records` u32, narrow records first
  const unsigned char* wide = nullptr;      // `wideRecords` u32
};

// Checks the header, that the sections fill exactly `size` bytes, that every
// word index names a word, that both lists of ends ascend to their text's
// unit count (which cannot exceed its byte count), that the wide records are
// records, in order, and that the narrow part is ASCII. `data` needs no
// alignment.
// Fails, saying what is malformed, on anything else.
Result<BatchView> CheckBatch(const void* data, std::size_t size);

// Checks a message's batches (byte_batch.h) against the `descriptors` it
// carries: 1 to kMaxBatchesPerMessage, one each; flags the page knows; a
// number its script holds exactly, and one for every batch that is flagged
// stored or again. Fails, saying why, on anything else: the whole message
// is then refused.
//   {size 10, number 3, flags 2} with 1 descriptor => ok
//   {size 10, number 0, flags 0} with 1 descriptor => ok (no history)
//   {size 10, number 0, flags 2} => "a stored batch without a number"
//   {size 10, number 1, flags 4} => "unknown flags 4"
Result<void> CheckMessageBatches(std::span<const MessageBatch> batches, std::size_t descriptors);

// The little-endian u32 at p.
inline std::uint32_t ReadU32(const unsigned char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) {
    v = (v >> 24) | (v >> 8 & 0xFF00u) | (v << 8 & 0xFF0000u) | (v << 24);
  }
  return v;
}

}  // namespace lumaxo::transfer
