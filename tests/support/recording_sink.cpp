#include "recording_sink.h"

namespace lumaxo::testing {

void RecordingSink::Emit(std::string_view name, std::string argsJson) {
  {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(name), std::move(argsJson)});
  }
  changed_.notify_all();
}

std::vector<RecordingSink::Event> RecordingSink::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

bool RecordingSink::WaitForEvents(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return events_.size() >= count; });
}

Result<std::vector<json::AddLogData>> DecodeBatchEvents(const RecordingSink& sink) {
  Result<std::vector<json::AddLogData>> out;
  for (const auto& e : sink.events()) {
    if (e.name != json::kAddLogData) {
      out.error = "unexpected event " + e.name;
      return out;
    }
    auto decoded = json::DecodeAddLogData(e.argsJson);
    if (!decoded.ok()) {
      out.error = decoded.error + " in " + e.argsJson.substr(0, 300);
      return out;
    }
    out.value.push_back(std::move(decoded.value));
  }
  return out;
}

std::map<std::string, model::Batch> JoinBySource(const std::vector<json::AddLogData>& events) {
  std::map<std::string, model::Batch> joined;
  for (const json::AddLogData& e : events) {
    model::Batch& records = joined[e.source];
    auto next = e.batch.begin();
    if (e.continues && next != e.batch.end() && !records.empty()) {
      records.back().Data += next->Data;
      ++next;
    }
    records.insert(records.end(), next, e.batch.end());
  }
  return joined;
}

}  // namespace lumaxo::testing
