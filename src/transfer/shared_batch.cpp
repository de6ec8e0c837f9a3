/*
 * Packs log records into one reusable buffer in the byte_batch.h layout, then copies the finished
 * batch into a shared-memory slot. Begin resets the tables and reserves room. Add writes each
 * record's data as well-formed UTF-8 just after the header: ASCII records stay there, others move
 * aside into wideText_, and the record's five words are looked up or added. Pack then writes the
 * wide text, word text, source, tables and finally the header. Errors are sticky: the first is
 * kept, every later reserve refuses, and Pack returns it; Add or Pack without Begin fail with "no
 * batch begun".
 */
#include "transfer/shared_batch.h"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <type_traits>

#include "text/utf8.h"
#include "transfer/byte_batch.h"
#include "util/huge_pages.h"

namespace lumaxo::transfer {
namespace {

// The bound on every header field and table entry, each written as a u32.
constexpr std::uint64_t kMaxU32 = 0xFFFFFFFFu;
// Log records are about a hundred bytes each, most a little less.
constexpr std::size_t kTypicalRecordBytes = 96;

// Writes the bytes low first whatever the host's order, as the layout requires.
void putU32(unsigned char* p, std::uint32_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
  p[2] = static_cast<unsigned char>(v >> 16);
  p[3] = static_cast<unsigned char>(v >> 24);
}

// On a little-endian host the vector's memory already is the layout, so one copy does it; the
// empty check keeps memcpy from getting a vector's possibly null data pointer. Returns the
// position just past the numbers written.
unsigned char* putU32s(unsigned char* p, const std::vector<std::uint32_t>& values) {
  if constexpr (std::endian::native == std::endian::little) {
    if (!values.empty()) std::memcpy(p, values.data(), 4 * values.size());
    return p + 4 * values.size();
  }
  for (std::uint32_t v : values) {
    putU32(p, v);
    p += 4;
  }
  return p;
}

// FNV-1a, used only to pick a slot in recent_; a slot holds one word, so a collision replaces the
// earlier one.
std::uint32_t hash(std::string_view s) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : s) h = (h ^ c) * 16777619u;
  return h;
}

}  // namespace

// ASCII runs are copied in bulk; each other position is either a sequence Utf8SequenceLength
// accepts, copied whole, or one bad byte written as EF BF BD. For example, "hé" followed by FF
// gives 68, C3 A9, EF BF BD: 6 bytes and 3 units.
std::size_t CopyWellFormed(std::string_view text, unsigned char* out, std::uint64_t& units) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const unsigned char* const end = p + text.size();
  unsigned char* o = out;
  while (p < end) {
    // The ASCII run first, eight bytes at a time.
    const unsigned char* run = p;
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // The mask tests the top bit of each of the eight bytes: any set bit ends the fast path.
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    while (p < end && *p < 0x80) ++p;
    std::size_t n = static_cast<std::size_t>(p - run);
    std::memcpy(o, run, n);
    o += n;
    units += n;
    if (p == end) break;
    // A nonzero length is the byte count of one accepted sequence starting at p.
    std::size_t len = text::Utf8SequenceLength(p, end);
    // One input byte becomes three output bytes, which is where the 3-bytes-per-byte bound comes
    // from.
    if (len == 0) {
      *o++ = 0xEF;
      *o++ = 0xBF;
      *o++ = 0xBD;
      ++p;
      units += 1;
    } else {
      std::memcpy(o, p, len);
      o += len;
      p += len;
      // A 4-byte sequence lies outside the 16-bit range and counts as a surrogate pair; shorter
      // ones count as one unit.
      units += len == 4 ? 2 : 1;
    }
  }
  return static_cast<std::size_t>(o - out);
}

// A zero entry in recent_ means empty, since entries hold an index plus 1.
SharedBatchWriter::SharedBatchWriter() : recent_(kRecentWords, 0) {}

SharedBatchWriter::~SharedBatchWriter() { std::free(buffer_); }

// Only the first failure is kept, so the reported reason is the cause, not a follow-on.
void SharedBatchWriter::fail(std::string why) {
  if (error_.empty()) error_ = std::move(why);
}

// Grows the buffer to at least `bytes`. realloc keeps the bytes already written, since Add writes
// record data straight into the buffer.
bool SharedBatchWriter::reserve(std::uint64_t bytes) {
  if (!error_.empty()) return false;
  if (!begun_) {
    fail("no batch begun");
    return false;
  }
  if (bytes <= capacity_) return true;
  // Growth at least doubles so repeated Adds stay amortized: with capacity 1000 and a need of
  // 1200, 2000 is allocated.
  std::uint64_t want = std::max<std::uint64_t>(bytes, 2 * std::uint64_t{capacity_});
  void* grown = std::realloc(buffer_, want);
  if (grown == nullptr) {
    fail("no memory for a batch of " + std::to_string(want) + " bytes");
    return false;
  }
  buffer_ = static_cast<unsigned char*>(grown);
  capacity_ = want;
  // A large batch's buffer is written once per batch from its first byte:
  // huge pages spare most of its first-touch faults.
  if (capacity_ >= util::kHugePagesWorthIt) util::AdviseHugePages(buffer_, capacity_);
  return true;
}

void SharedBatchWriter::Begin(std::size_t dataBytes) {
  begun_ = true;
  error_.clear();
  dataBytes_ = 0;
  wideText_.clear();
  wideUnits_ = 0;
  wordText_.clear();
  wordByteEnds_.clear();
  wordEnds_.clear();
  refs_.clear();
  narrowEnds_.clear();
  wideEnds_.clear();
  wideRecords_.clear();
  wordUnits_ = 0;
  // Indexes from the previous batch name words that are gone.
  std::fill(recent_.begin(), recent_.end(), 0);
  // Keeps Add from comparing against the last batch's lastWord_ entries.
  haveLast_ = false;
  // A failure here is recorded in error_; every later reserve then refuses, so nothing more is
  // written.
  reserve(kBatchHeaderBytes + dataBytes);
  // The tables for as many records as the data holds at a typical size: they
  // grow once rather than by doubling, on huge pages when large.
  const std::size_t records = dataBytes / kTypicalRecordBytes + 1;
  util::ReserveLarge(refs_, kWordsPerRecord * records);
  util::ReserveLarge(narrowEnds_, records);
}

// Returns the index of `text` among this batch's words, adding it when neither cache finds it.
// `slot` is the field's position (0 to 4), so each field has its own last-word cache.
std::uint32_t SharedBatchWriter::word(std::size_t slot, std::string_view text) {
  auto wordAt = [&](std::uint32_t i) {
    std::uint32_t from = i == 0 ? 0 : wordByteEnds_[i - 1];
    return std::string_view(wordText_).substr(from, wordByteEnds_[i] - from);
  };
  // Most records repeat the record before in each slot.
  if (haveLast_ && wordAt(lastWord_[slot]) == text) return lastWord_[slot];
  std::uint32_t& recent = recent_[hash(text) % kRecentWords];
  // A hit also becomes the slot's last word for the next record.
  if (recent != 0 && wordAt(recent - 1) == text) return lastWord_[slot] = recent - 1;

  std::size_t at = wordText_.size();
  // Room for the worst case (3 bytes per byte) first, then cut back to what was written.
  wordText_.resize(at + 3 * text.size());
  std::size_t n =
      CopyWellFormed(text, reinterpret_cast<unsigned char*>(wordText_.data() + at), wordUnits_);
  wordText_.resize(at + n);
  // The error is recorded and Pack will return it; the word is still added so the tables stay in
  // step.
  if (wordText_.size() > kMaxU32 || wordUnits_ > kMaxU32) fail("the batch's words exceed 4 GiB");
  auto index = static_cast<std::uint32_t>(wordEnds_.size());
  wordByteEnds_.push_back(static_cast<std::uint32_t>(wordText_.size()));
  wordEnds_.push_back(static_cast<std::uint32_t>(wordUnits_));
  // Stored plus 1 so that 0 can mark an empty entry.
  recent = index + 1;
  return lastWord_[slot] = index;
}

void SharedBatchWriter::Add(std::string_view jobId, std::string_view level,
                            std::string_view serviceName, std::string_view time,
                            std::string_view functionName, std::string_view data) {
  // The data's worst case, 3 bytes per byte, must fit after the narrow data already written.
  if (!reserve(kBatchHeaderBytes + dataBytes_ + 3 * std::uint64_t{data.size()})) return;
  const auto record = static_cast<std::uint32_t>(refs_.size() / kWordsPerRecord);
  unsigned char* const at = buffer_ + kBatchHeaderBytes + dataBytes_;
  std::uint64_t units = 0;
  const std::size_t bytes = CopyWellFormed(data, at, units);
  // Every non-ASCII sequence or replacement has more bytes than units (2:1, 3:1, 4:2, 3:1), so
  // equality means the data is all ASCII.
  if (bytes == units) {
    dataBytes_ += bytes;
    // For the narrow part, byte offset and unit offset are the same.
    narrowEnds_.push_back(static_cast<std::uint32_t>(dataBytes_));
  } else {
    // Moved aside: the narrow part stays all ASCII.
    wideText_.append(reinterpret_cast<const char*>(at), bytes);
    wideUnits_ += units;
    wideEnds_.push_back(static_cast<std::uint32_t>(wideUnits_));
    wideRecords_.push_back(record);
  }
  // The error is recorded for Pack to return.
  if (dataBytes_ + wideText_.size() > kMaxU32 || record >= kMaxU32 - 1) {
    fail("the batch exceeds 4 GiB");
    return;
  }
  const std::string_view fields[5] = {jobId, level, serviceName, time, functionName};
  std::uint32_t ids[5];
  // Fields are added in slot order, so lastWord_[k] always belongs to the same field.
  for (std::size_t k = 0; k < 5; ++k) ids[k] = word(k, fields[k]);
  haveLast_ = true;
  refs_.insert(refs_.end(), ids, ids + 5);
}

Result<std::span<const unsigned char>> SharedBatchWriter::Pack(std::string_view source,
                                                               bool continues) {
  const std::uint64_t records = refs_.size() / kWordsPerRecord;
  const std::uint64_t allDataBytes = dataBytes_ + wideText_.size();
  const std::uint64_t dataUnits = dataBytes_ + wideUnits_;
  // Each section starts at a multiple of 4: with the header example's 3 data bytes and 12 word
  // bytes, the word text is at 52 and the source at 64.
  const std::uint64_t wordTextAt = kBatchHeaderBytes + PadTo4(allDataBytes);
  const std::uint64_t sourceAt = wordTextAt + PadTo4(wordText_.size());
  std::uint64_t total = 0;
  // The source's well-formed copy may be up to 3 times its size: written
  // first, measured, then the tables placed after it.
  if (reserve(sourceAt + 3 * std::uint64_t{source.size()} + 4)) {
    unsigned char* const b = buffer_;
    if (!wideText_.empty()) {
      // The wide records' data goes right after the narrow part, as the layout orders the text.
      std::memcpy(b + kBatchHeaderBytes + dataBytes_, wideText_.data(), wideText_.size());
    }
    // Padding is zeroed explicitly because the buffer is reused and would otherwise hold the
    // previous batch's bytes.
    std::memset(b + kBatchHeaderBytes + allDataBytes, 0,
                wordTextAt - kBatchHeaderBytes - allDataBytes);
    std::memcpy(b + wordTextAt, wordText_.data(), wordText_.size());
    std::memset(b + wordTextAt + wordText_.size(), 0, sourceAt - wordTextAt - wordText_.size());
    std::uint64_t sourceUnits = 0;
    std::size_t sourceBytes = CopyWellFormed(source, b + sourceAt, sourceUnits);
    const std::uint64_t wordEndsAt = sourceAt + PadTo4(sourceBytes);
    std::memset(b + sourceAt + sourceBytes, 0, wordEndsAt - sourceAt - sourceBytes);
    // In the header example: 72 + 4 × (6 + 10 + 2 + 1) = 148.
    total = wordEndsAt + 4 * (wordEnds_.size() + refs_.size() + records + wideRecords_.size());
    if (reserve(total)) {
      unsigned char* p = buffer_ + wordEndsAt;
      p = putU32s(p, wordEnds_);
      p = putU32s(p, refs_);
      p = putU32s(p, narrowEnds_);
      // The wide part follows the narrow one in the text.
      for (std::uint32_t& end : wideEnds_) end += static_cast<std::uint32_t>(dataBytes_);
      p = putU32s(p, wideEnds_);
      putU32s(p, wideRecords_);
      const std::uint32_t header[kHeaderFields] = {kBatchMagic,
                                                   kBatchVersion,
                                                   static_cast<std::uint32_t>(kBatchHeaderBytes),
                                                   continues ? kFlagContinues : 0u,
                                                   static_cast<std::uint32_t>(records),
                                                   static_cast<std::uint32_t>(wordEnds_.size()),
                                                   static_cast<std::uint32_t>(sourceBytes),
                                                   static_cast<std::uint32_t>(wordText_.size()),
                                                   static_cast<std::uint32_t>(allDataBytes),
                                                   static_cast<std::uint32_t>(wordUnits_),
                                                   static_cast<std::uint32_t>(dataUnits),
                                                   static_cast<std::uint32_t>(wideRecords_.size())};
      // The header goes last because the source's byte count is only known after its copy.
      for (std::size_t i = 0; i < kHeaderFields; ++i) putU32(buffer_ + 4 * i, header[i]);
    }
  }
  // Cleared even on failure: any later Add or Pack fails until the next Begin.
  begun_ = false;
  // total stays 0 when the first reserve failed, but the error path returns before it is used.
  if (!error_.empty()) return Fail(error_);
  return Ok(std::span<const unsigned char>(buffer_, total));
}

Result<SharedBatch> SharedBatchWriter::Finish(
    std::string_view source, bool continues, BatchSlots& slots, bool mayWait,
    const std::function<void(std::span<const unsigned char>)>& packed) {
  Result<std::span<const unsigned char>> bytes = Pack(source, continues);
  if (!bytes.ok()) return Fail(bytes);
  // The callback sees the bytes before the slot is taken, so a failed Acquire still leaves the
  // copy with the caller.
  if (packed) packed(bytes.value);
  return Place(bytes.value, slots, mayWait);
}

// Checks only that the header fits: the record count is read from it as stored, in the host's
// order, and the rest is copied without being checked.
Result<SharedBatch> SharedBatchWriter::Place(std::span<const unsigned char> batch,
                                             BatchSlots& slots, bool mayWait) {
  if (batch.size() < kBatchHeaderBytes) return Fail("a batch shorter than its header");
  std::uint32_t records = 0;
  std::memcpy(&records, batch.data() + 4 * kRecords, 4);
  // May block until a slot is free when mayWait is set.
  Result<SlotLease> slot = slots.Acquire(mayWait);
  if (!slot.ok()) return Fail(slot);
  if (Result<void> written = slot.value.Write(batch.data(), batch.size()); !written.ok()) {
    return Fail(written);
  }
  return Ok(SharedBatch{std::move(slot.value), batch.size(), records});
}

void SharedBatchWriter::Trim(std::size_t keepBytes) {
  // The buffer is freed whole rather than shrunk; the next reserve then starts from nothing. This
  // also ends any span Pack returned.
  if (capacity_ > keepBytes) {
    std::free(buffer_);
    buffer_ = nullptr;
    capacity_ = 0;
  }
  auto trim = [keepBytes](auto& v) {
    using V = std::remove_reference_t<decltype(v)>;
    // Swapping with an empty container is what releases capacity; clear would keep it.
    if (v.capacity() * sizeof(typename V::value_type) > keepBytes) V().swap(v);
  };
  trim(wordText_);
  trim(wordByteEnds_);
  trim(wordEnds_);
  trim(refs_);
  trim(narrowEnds_);
  trim(wideEnds_);
  trim(wideRecords_);
  trim(wideText_);
}

}  // namespace lumaxo::transfer
