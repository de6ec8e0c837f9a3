/*
 * Validates a record batch buffer before anything reads it, then describes it as views into that
 * buffer. CheckBatch reads the fixed header and derives each section's offset from its counts. It
 * requires the sections to fill the buffer exactly, and only then checks the contents: unit counts
 * against byte counts, ASCII claims, ascending ends, wide record indices and word references. The
 * BatchView it returns holds no copy, so the buffer must outlive it. CheckMessageBatches
 * separately checks the list of batch descriptors a message carries.
 */
#include "transfer/batch_view.h"

#include <cstring>

#include "transfer/byte_batch.h"

namespace lumaxo::transfer {
namespace {

// Whether `count` ends at `ends` ascend and the last is `total`.
Result<void> checkEnds(const unsigned char* ends, std::uint32_t count, std::uint32_t total,
                       const char* what) {
  // With no entries `previous` stays 0, so an empty list passes only when total is 0. Equal
  // neighbouring ends are allowed, which leaves a word or a record's data empty.
  std::uint32_t previous = 0;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint32_t end = ReadU32(ends + 4 * std::size_t{i});
    if (end < previous) return Fail(std::string(what) + " end " + std::to_string(i) + " goes back");
    previous = end;
  }
  if (previous != total) {
    return Fail(std::string(what) + " ends stop at " + std::to_string(previous) + " of " +
                std::to_string(total) + " units");
  }
  return Ok();
}

bool isAscii(const unsigned char* p, std::size_t n) {
  std::uint64_t any = 0;
  std::size_t i = 0;
  // memcpy reads eight bytes without needing alignment. OR-ing every byte together leaves a high
  // bit set if any byte is not ASCII.
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, p + i, 8);
    any |= w;
  }
  for (; i < n; ++i) any |= p[i];
  return (any & 0x8080808080808080ull) == 0;
}

}  // namespace

Result<BatchView> CheckBatch(const void* data, std::size_t size) {
  const auto* base = static_cast<const unsigned char*>(data);
  if (size < kBatchHeaderBytes) {
    return Fail("shorter than a header: " + std::to_string(size) + " bytes");
  }
  std::uint32_t h[kHeaderFields];
  for (std::size_t i = 0; i < kHeaderFields; ++i) h[i] = ReadU32(base + 4 * i);
  // The fixed fields are checked first. A flag bit other than kFlagContinues rejects the batch.
  if (h[kMagic] != kBatchMagic) return Fail("not a record batch (magic)");
  if (h[kVersion] != kBatchVersion) return Fail("version " + std::to_string(h[kVersion]));
  if (h[kHeaderBytes] != kBatchHeaderBytes) return Fail("unknown header");
  if ((h[kFlags] & ~kFlagContinues) != 0) return Fail("unknown flags");

  const std::uint64_t records = h[kRecords], words = h[kWords];
  // All in 64 bits: a u32 each, so no sum below can wrap.
  const std::uint64_t dataAt = kBatchHeaderBytes;
  const std::uint64_t wordTextAt = dataAt + PadTo4(h[kDataBytes]);
  const std::uint64_t sourceAt = wordTextAt + PadTo4(h[kWordBytes]);
  const std::uint64_t wordEndsAt = sourceAt + PadTo4(h[kSourceBytes]);
  const std::uint64_t refsAt = wordEndsAt + 4 * words;
  // The sections follow in this order: the data text, word text and source, each padded by PadTo4,
  // then the word ends, kWordsPerRecord references per record, the data ends, and the wide record
  // indices, four bytes each.
  const std::uint64_t dataEndsAt = refsAt + 4 * kWordsPerRecord * records;
  const std::uint64_t wideAt = dataEndsAt + 4 * records;
  const std::uint64_t wide = h[kWideRecords];
  if (wide > records) return Fail("more wide records than records");
  const std::uint64_t total = wideAt + 4 * wide;
  // An exact size means no trailing bytes and no section cut short, so every later read stays
  // inside the buffer.
  if (total != size) {
    return Fail("sections take " + std::to_string(total) + " bytes of " + std::to_string(size));
  }
  // UTF-8 spends at least one byte on each UTF-16 unit (a character beyond U+FFFF takes four bytes
  // for two units), so more units than bytes cannot decode.
  if (h[kWordUnits] > h[kWordBytes] || h[kDataUnits] > h[kDataBytes]) {
    return Fail("more UTF-16 units than bytes");
  }
  // Well-formed UTF-8 has one unit a byte only when it is all ASCII, and the
  // page then reads it one byte a character.
  if ((h[kDataUnits] == h[kDataBytes] && !isAscii(base + dataAt, h[kDataBytes])) ||
      (h[kWordUnits] == h[kWordBytes] && !isAscii(base + wordTextAt, h[kWordBytes]))) {
    return Fail("one UTF-16 unit a byte, but not ASCII");
  }
  // Each record names its words by index, so records cannot exist in a batch with no words.
  if (records > 0 && words == 0) return Fail("records without words");

  // The texts and tables below are views and pointers into `data`, so they are valid only while
  // the buffer lives.
  BatchView v;
  v.records = h[kRecords];
  v.words = h[kWords];
  v.flags = h[kFlags];
  v.wordUnits = h[kWordUnits];
  v.dataUnits = h[kDataUnits];
  auto text = [&](std::uint64_t at, std::uint32_t bytes) {
    return std::string_view(reinterpret_cast<const char*>(base + at), bytes);
  };
  v.dataText = text(dataAt, h[kDataBytes]);
  v.wordText = text(wordTextAt, h[kWordBytes]);
  v.source = text(sourceAt, h[kSourceBytes]);
  v.wordEnds = base + wordEndsAt;
  v.refs = base + refsAt;
  v.dataEnds = base + dataEndsAt;
  v.wideRecords = h[kWideRecords];
  v.wide = base + wideAt;

  if (Result<void> ends = checkEnds(v.wordEnds, v.words, v.wordUnits, "word"); !ends.ok()) {
    return Fail(ends);
  }
  if (Result<void> ends = checkEnds(v.dataEnds, v.records, v.dataUnits, "data"); !ends.ok()) {
    return Fail(ends);
  }
  // The ends ascend to dataUnits, which is at most dataBytes, so the narrow
  // part lies inside the data. Data of one unit a byte was found ASCII above.
  const std::uint64_t narrow = records - wide;
  // The narrow records' slots come first, so the end of the last narrow slot is where the narrow
  // data stops. For example, with data ends {4, 9, 15} and one wide record, narrow is 2 and
  // narrowUnits is 9.
  v.narrowUnits = narrow == 0 ? 0 : ReadU32(v.dataEnds + 4 * (narrow - 1));
  // When units equal bytes, the whole data was already found ASCII above. Otherwise only the
  // narrow prefix is scanned.
  if (h[kDataUnits] != h[kDataBytes] && !isAscii(base + dataAt, v.narrowUnits)) {
    return Fail("the narrow records are not ASCII");
  }
  for (std::uint64_t i = 0; i < wide; ++i) {
    const std::uint32_t r = ReadU32(v.wide + 4 * i);
    // The indices must be strictly ascending and below the record count. Each record therefore
    // appears at most once, and the indices can be walked alongside the records in a single pass.
    if (r >= records || (i > 0 && r <= ReadU32(v.wide + 4 * (i - 1)))) {
      return Fail("wide record " + std::to_string(i) + " is " + std::to_string(r) + " of " +
                  std::to_string(records) + ", or not after the one before");
    }
  }
  const std::uint64_t refCount = kWordsPerRecord * records;
  // Every reference must name an existing word. This also rejects a record whose reference points
  // past the word ends checked above.
  for (std::uint64_t i = 0; i < refCount; ++i) {
    if (ReadU32(v.refs + 4 * i) >= words) {
      return Fail("record " + std::to_string(i / kWordsPerRecord) + " names word " +
                  std::to_string(ReadU32(v.refs + 4 * i)) + " of " + std::to_string(words));
    }
  }
  return Ok(v);
}

Result<void> CheckMessageBatches(std::span<const MessageBatch> batches, std::size_t descriptors) {
  // Requires one descriptor per batch, with between one and kMaxBatchesPerMessage batches.
  if (batches.empty() || batches.size() > kMaxBatchesPerMessage || batches.size() != descriptors) {
    return Fail("not 1 to " + std::to_string(kMaxBatchesPerMessage) +
                " descriptors with a size, number and flags each");
  }
  for (const MessageBatch& b : batches) {
    if ((b.flags & ~kKnownBatchFlags) != 0) {
      return Fail("unknown flags " + std::to_string(b.flags));
    }
    if (b.number > kMaxBatchNumber) {
      return Fail("batch number " + std::to_string(b.number) + " is beyond the page's reach");
    }
    // The page files a stored or fetched batch under its number.
    if (b.number == 0 && b.flags != 0) return Fail("a stored batch without a number");
  }
  return Ok();
}

}  // namespace lumaxo::transfer
