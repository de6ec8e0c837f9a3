// An event sink that keeps every event, for tests of what the receiver emits.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "events/event_sink.h"
#include "json/json.h"
#include "json/log_event.h"

namespace lumaxo::testing {

class RecordingSink : public events::EventSink {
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

// Every event the sink holds, each of which must be such an "addLogData".
Result<std::vector<json::AddLogData>> DecodeBatchEvents(const RecordingSink& sink);

// Each source's records as the page ends up with them: a batch that continues
// has its first record's Data appended to that source's last record.
std::map<std::string, model::Batch> JoinBySource(const std::vector<json::AddLogData>& events);

}  // namespace lumaxo::testing
