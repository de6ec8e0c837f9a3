// Where the back end's events go. The shell implements it; tests record.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "model/model.h"

namespace lumaxo::events {

// The event whose handlers on the page get record batches, with the batch's
// source ("tcp:<peer>#<n>" for a connection, "file:<n>" for a loaded file)
// and whether its first record is the rest of that source's last one, cut
// by a read (the page then appends its data there).
inline constexpr std::string_view kAddLogData = "addLogData";
// The event that empties the page (File > Reset); the shell starts its count
// of records sent to the page again.
inline constexpr std::string_view kResetLogData = "resetLogData";
// The event that tells the page the current session's batches 1 to N are
// kept and summarized ({"batches": N}): it reads them with App.SessionIndex
// and asks for their records as it shows them, and the batches numbered
// above N that it is handed meanwhile wait until it has.
inline constexpr std::string_view kSessionOpened = "sessionOpened";

// One record's fields, viewing its producer's memory.
struct RecordFields {
  std::string_view jobId, level, serviceName, time, functionName, data;
};

// The records of one batch, as their producer holds them.
class RecordBatch {
 public:
  virtual std::size_t size() const = 0;
  virtual RecordFields at(std::size_t i) const = 0;
  // About how many bytes of data text the records hold (a hint for reserving).
  virtual std::size_t dataBytes() const = 0;

 protected:
  ~RecordBatch() = default;
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Hands a named event to the page. `argsJson` is a JSON array holding the
  // event's payload values ("[]" for none), already encoded by the caller.
  // For small events: records never go this way (see EmitRecords).
  // Callable from any thread; one thread's events arrive in call order.
  virtual void Emit(std::string_view name, std::string argsJson) = 0;
  // The kAddLogData event for `records` from `source`. The records are read
  // before this returns. They reach the page as a byte batch
  // (transfer/byte_batch.h), the one encoding of records between the program
  // and its page, so every sink packs them itself: there is no default that
  // could drop them unseen or send them another way.
  virtual void EmitRecords(const RecordBatch& records, std::string_view source, bool continues) = 0;

  // The calling thread emits nothing for a while (a quiet connection): what
  // the sink keeps for that thread's next batch can go.
  virtual void ReleaseThreadMemory() {}
};

// A batch over LogData records (a run of them).
class LogDataBatch final : public RecordBatch {
 public:
  explicit LogDataBatch(std::span<const model::LogData> records) : records_(records) {
    for (const model::LogData& r : records_) bytes_ += r.Data.size();
  }
  std::size_t size() const override { return records_.size(); }
  RecordFields at(std::size_t i) const override {
    const model::LogData& r = records_[i];
    return {r.JobId, r.Level, r.ServiceName, r.Time, r.FunctionName, r.Data};
  }
  std::size_t dataBytes() const override { return bytes_; }

 private:
  std::span<const model::LogData> records_;
  std::size_t bytes_ = 0;
};

}  // namespace lumaxo::events
