/*
 * Packs records with the shell's batch writer and reads them back with the page's decoder, so
 * tests see what the page would receive. RecordingSink stores events under a mutex and wakes
 * waiters through a condition variable. DecodeBatchEvents and JoinBySource turn the stored events
 * into each source's final records.
 */
#include "recording_sink.h"

#include <gtest/gtest.h>

#include "transfer/shared_batch.h"

namespace lumaxo::testing {

Result<std::string> PackRecords(const events::RecordBatch& records, std::string_view source,
                                bool continues) {
  // One writer a thread, as the shell keeps: every batch starts afresh on
  // memory the one before left behind.
  thread_local transfer::SharedBatchWriter writer;
  writer.Begin(records.dataBytes());
  for (std::size_t i = 0; i < records.size(); ++i) {
    const events::RecordFields r = records.at(i);
    writer.Add(r.jobId, r.level, r.serviceName, r.time, r.functionName, r.data);
  }
  const auto packed = writer.Pack(source, continues);
  if (!packed.ok()) return Fail(packed);
  // The bytes are copied into a std::string, so the result does not depend on the writer's memory,
  // which the next call on this thread reuses.
  return Ok(std::string(reinterpret_cast<const char*>(packed.value.data()), packed.value.size()));
}

EmittedEvent RecordsEvent(const events::RecordBatch& records, std::string_view source,
                          bool continues) {
  Result<std::string> packed = PackRecords(records, source, continues);
  if (!packed.ok()) ADD_FAILURE() << "records not packed: " << packed.error;
  // Records events carry no JSON arguments; their bytes go in the batch field.
  return {std::string(events::kAddLogData), "", std::move(packed.value)};
}

Result<transfer::DecodedBatch> ReadRecords(const EmittedEvent& event) {
  // Any event that is not a records event is rejected before decoding, so DecodeBatchEvents fails
  // on the first one.
  if (event.name != events::kAddLogData) return Fail("event " + event.name + " carries no records");
  Result<transfer::DecodedBatch> read = transfer::ReadBatch(event.batch.data(), event.batch.size());
  if (!read.ok()) return Fail("the page would drop a batch: " + read.error);
  return read;
}

void RecordingSink::Emit(std::string_view name, std::string argsJson) {
  Record({std::string(name), std::move(argsJson), {}});
}

void RecordingSink::EmitRecords(const events::RecordBatch& records, std::string_view source,
                                bool continues) {
  Record(RecordsEvent(records, source, continues));
}

void RecordingSink::Record(Event event) {
  {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(event));
  }
  // Notified after the lock is released, so a woken waiter can take the mutex at once.
  changed_.notify_all();
}

std::vector<RecordingSink::Event> RecordingSink::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

bool RecordingSink::WaitForEvents(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The predicate is checked before waiting and on every wake-up, so events that arrived earlier
  // count too; the result is the predicate's final value.
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

Result<std::vector<transfer::DecodedBatch>> DecodeBatchEvents(const RecordingSink& sink) {
  std::vector<transfer::DecodedBatch> out;
  for (const auto& e : sink.Events()) {
    Result<transfer::DecodedBatch> read = ReadRecords(e);
    if (!read.ok()) return Fail(read);
    out.push_back(std::move(read.value));
  }
  return Ok(std::move(out));
}

std::map<std::string, model::Batch> JoinBySource(
    const std::vector<transfer::DecodedBatch>& batches) {
  std::map<std::string, model::Batch> joined;
  for (const transfer::DecodedBatch& b : batches) {
    // operator[] creates an empty list the first time a source appears.
    model::Batch& records = joined[b.source];
    auto next = b.records.begin();
    // Example: if source "a" ends with Data "par" and the next batch for "a" continues with first
    // record "tial", the last record becomes "partial" and the rest are appended. A continuing
    // batch for a source with no records yet is kept whole.
    if (b.continues && next != b.records.end() && !records.empty()) {
      records.back().Data += next->Data;
      ++next;
    }
    records.insert(records.end(), next, b.records.end());
  }
  return joined;
}

}  // namespace lumaxo::testing
