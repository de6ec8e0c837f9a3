// An event sink that keeps every event, for tests of what the receiver emits.
//
// Records are kept as the shell hands them to the page: packed into one byte
// batch by the shell's own writer (transfer::SharedBatchWriter), and read back
// by the decoder that reads them as the page does (transfer/batch_decoder.h).
// The fake shell (fake_shell.h) keeps them the same way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "events/event_sink.h"
#include "transfer/batch_decoder.h"
#include "util/result.h"

namespace lumaxo::testing {

// One event a sink was given: a named event (Emit) with its JSON arguments,
// or records (EmitRecords), named events::kAddLogData, as the bytes of their
// batch.
struct EmittedEvent {
  std::string name;
  std::string argsJson;
  std::string batch;
};

// `records` packed into one byte batch, as the shell packs them.
Result<std::string> PackRecords(const events::RecordBatch& records, std::string_view source,
                                bool continues);

// The event of `records` as a sink records it. A batch that cannot be packed
// fails the running test; its event then holds no bytes.
EmittedEvent RecordsEvent(const events::RecordBatch& records, std::string_view source,
                          bool continues);

// The batch an event carries, read as the page reads it (checked, then
// decoded); an error for any other event.
Result<transfer::DecodedBatch> ReadRecords(const EmittedEvent& event);

class RecordingSink : public events::EventSink {
 public:
  using Event = EmittedEvent;

  void Emit(std::string_view name, std::string argsJson) override;
  void EmitRecords(const events::RecordBatch& records, std::string_view source,
                   bool continues) override;
  // Keeps an event as it stands (one another sink took first).
  void Record(Event event);

  // A copy taken under the lock.
  std::vector<Event> Events() const;
  // Waits until at least `count` events are there; false on time-out.
  bool WaitForEvents(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

// Every event the sink holds, each of which must be a batch of records that
// the page takes, read as the page reads it.
Result<std::vector<transfer::DecodedBatch>> DecodeBatchEvents(const RecordingSink& sink);

// Each source's records as the page ends up with them: a batch that continues
// has its first record's Data appended to that source's last record.
std::map<std::string, model::Batch> JoinBySource(
    const std::vector<transfer::DecodedBatch>& batches);

}  // namespace lumaxo::testing
