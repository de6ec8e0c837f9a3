// Packs record batches into shared memory (a slot of BatchSlots) in the
// layout of transfer/byte_batch.h, for the page's process to read.
//
//   SharedBatchWriter w;
//   w.Begin();
//   for (...) w.Add(jobId, level, serviceName, time, functionName, data);
//   Result<SharedBatch> b = w.Finish("tcp:127.0.0.1:5000#1", false, slots);
//
// (or w.Pack(...) for the bytes alone, in the writer's own memory).
//
// Texts are byte strings; each byte that is not part of well-formed UTF-8 is
// written as U+FFFD, one per byte, as the JSON writer does, so the page reads
// the same strings either way. The writer keeps its buffer and tables between
// batches, so adding a record allocates nothing once they have grown. Each
// batch is then copied into a slot, which it holds until the page's process
// has read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model/model.h"
#include "transfer/batch_slots.h"
#include "util/result.h"

namespace lumaxo::transfer {

// A packed batch in its slot.
struct SharedBatch {
  SlotLease slot;        // the batch is its first `size` bytes
  std::size_t size = 0;  // bytes
  std::uint32_t records = 0;
  // What the page is told with it (byte_batch.h): its number in the history
  // (0 for none) and its flags (kBatchAgain, kBatchStored).
  std::uint64_t number = 0;
  std::uint32_t flags = 0;
};

class SharedBatchWriter {
 public:
  SharedBatchWriter();
  ~SharedBatchWriter();
  SharedBatchWriter(const SharedBatchWriter&) = delete;
  SharedBatchWriter& operator=(const SharedBatchWriter&) = delete;

  // Starts a batch, with room for about `dataBytes` of record data (it grows
  // as needed). Drops a batch begun and not finished.
  void Begin(std::size_t dataBytes = 0);
  void Add(std::string_view jobId, std::string_view level, std::string_view serviceName,
           std::string_view time, std::string_view functionName, std::string_view data);
  void Add(const model::LogData& record) {
    Add(record.JobId, record.Level, record.ServiceName, record.Time, record.FunctionName,
        record.Data);
  }
  // Writes the tables and the header: the batch is the bytes returned, which
  // stay in the writer's memory until the next Begin or Trim. The shell's
  // batches go on into a slot (Finish); tests and benchmarks read them here.
  Result<std::span<const unsigned char>> Pack(std::string_view source, bool continues);
  // Packs the batch (as Pack) and copies it into a slot of
  // `slots`, waiting for one when all are out and `mayWait` is set (see
  // BatchSlots::Acquire).
  // `packed`, when given, sees the packed bytes before they go into the
  // slot (the session store keeps a copy).
  Result<SharedBatch> Finish(
      std::string_view source, bool continues, BatchSlots& slots, bool mayWait = true,
      const std::function<void(std::span<const unsigned char>)>& packed = {});
  // Copies a batch packed before (a stored one) into a slot, as Finish does.
  static Result<SharedBatch> Place(std::span<const unsigned char> batch, BatchSlots& slots,
                                   bool mayWait = true);
  // Gives back the memory a large batch grew, keeping up to `keepBytes`.
  void Trim(std::size_t keepBytes);

 private:
  bool reserve(std::uint64_t bytes);
  std::uint32_t word(std::size_t slot, std::string_view text);
  void fail(std::string why);

  // The batch is packed here, then copied into its slot: this memory stays
  // from batch to batch (fresh memory is costly to fault in), and a slot is
  // taken only for as long as the copy is on its way.
  unsigned char* buffer_ = nullptr;
  std::size_t capacity_ = 0;
  bool begun_ = false;
  // The narrow records' data (all ASCII), written after the header: as many
  // units as bytes.
  std::size_t dataBytes_ = 0;
  // The wide records' data, placed after the narrow records' by Pack.
  std::string wideText_;
  std::uint64_t wideUnits_ = 0;
  std::string error_;

  std::string wordText_;
  std::vector<std::uint32_t> wordByteEnds_, wordEnds_, refs_;
  // Data ends: the narrow records' in the narrow part, the wide records' in
  // the wide part; and the wide records' indexes.
  std::vector<std::uint32_t> narrowEnds_, wideEnds_, wideRecords_;
  std::uint64_t wordUnits_ = 0;
  // Recently added words by hash: their index + 1, or 0.
  static constexpr std::size_t kRecentWords = 1024;
  std::vector<std::uint32_t> recent_;
  std::uint32_t lastWord_[5] = {};
  bool haveLast_ = false;
};

// Writes `text` at `out` as well-formed UTF-8 (each bad byte as EF BF BD), at
// most 3 bytes per byte of `text`. Returns the bytes written; adds the text's
// length in UTF-16 units to `units`.
std::size_t CopyWellFormed(std::string_view text, unsigned char* out, std::uint64_t& units);

}  // namespace lumaxo::transfer
