// Where the back end's events go. The shell implements it; tests record.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "json/log_event.h"
#include "util/huge_pages.h"

namespace lumaxo::events {

// One record's fields, viewing its producer's memory.
struct RecordFields {
  std::string_view jobId, level, serviceName, time, functionName, data;
};

// The records of one "addLogData" batch, as their producer holds them.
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
  // Callable from any thread; one thread's events arrive in call order.
  virtual void Emit(std::string_view name, std::string argsJson) = 0;
  // The same for a payload the caller vouches for: one well-formed JSON
  // array, compact and pure ASCII (our own writer's output with non-ASCII as
  // \uXXXX). A sink may then skip checking and rewriting it; by default it
  // is treated like any other.
  virtual void EmitTrusted(std::string_view name, std::string argsJson) {
    Emit(name, std::move(argsJson));
  }
  // The "addLogData" event for `records` from `source` (log_event.h). The
  // records are read before this returns. By default the event is encoded as
  // JSON and emitted; the shell hands the records to the page as bytes.
  virtual void EmitRecords(const RecordBatch& records, std::string_view source, bool continues) {
    EmitTrusted(json::kAddLogData, EncodeAddLogData(records, source, continues));
  }

  // The calling thread emits nothing for a while (a quiet connection): what
  // the sink keeps for that thread's next batch can go.
  virtual void ReleaseThreadMemory() {}

  // The JSON argument list of that event, pure ASCII.
  static std::string EncodeAddLogData(const RecordBatch& records, std::string_view source,
                                      bool continues) {
    const std::size_t text = records.dataBytes();
    std::string args;
    // About what the encoding takes (the time, the lengths, some escapes):
    // enough to write without growing, not so much that the allocation
    // outgrows the memory the previous event freed.
    args.reserve(text + text / 4 + records.size() * 40 + source.size() + 64);
    // Fresh memory written once and handed on: on large batches most of the
    // cost is first-touch page faults.
    util::AdviseHugePages(args.data(), args.capacity());
    json::AppendAddLogDataArgs(
        args,
        [&](std::string& out) {
          json::PackedBatchWriter writer(out, records.size());
          for (std::size_t i = 0; i < records.size(); ++i) {
            const RecordFields r = records.at(i);
            writer.Add(r.level, r.jobId, r.serviceName, r.time, r.functionName, r.data);
          }
          writer.Finish();
        },
        source, continues);
    return args;
  }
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
