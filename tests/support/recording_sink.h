// An event sink that keeps every event, for tests of what the receiver emits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "common/json/json.h"
#include "shell/event_sink.h"

namespace lumaxo::testing {

class RecordingSink : public shell::EventSink {
 public:
  struct Event {
    std::string name;
    std::string argsJson;
  };

  void Emit(std::string_view name, std::string argsJson) override;

  // A copy taken under the lock.
  std::vector<Event> events() const;
  // Waits until at least `count` events are there; false on time-out.
  bool WaitForEvents(std::size_t count, std::chrono::milliseconds timeout) const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
};

// The payload of one "addLogData" event from the receiver:
// [batch, {"source": ..., "continues": ...}].
struct BatchEvent {
  Batch batch;
  std::string source;
  bool continues = false;
};

Result<BatchEvent> DecodeBatchEvent(std::string_view argsJson);

// Every event the sink holds, each of which must be such an "addLogData".
Result<std::vector<BatchEvent>> DecodeBatchEvents(const RecordingSink& sink);

// Each source's records as the page ends up with them: a batch that continues
// has its first record's Data appended to that source's last record.
std::map<std::string, Batch> JoinBySource(const std::vector<BatchEvent>& events);

}  // namespace lumaxo::testing
