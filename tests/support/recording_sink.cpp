#include "recording_sink.h"

#include "packed_batch.h"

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

Result<BatchEvent> DecodeBatchEvent(std::string_view argsJson) {
  Result<BatchEvent> out;
  auto parts = json::SplitArray(argsJson);
  if (!parts.ok()) {
    out.error = "args: " + parts.error;
    return out;
  }
  if (parts.value.size() != 2) {
    out.error = "args hold " + std::to_string(parts.value.size()) + " values, not 2";
    return out;
  }
  auto batch = DecodePackedBatch(parts.value[0]);
  if (!batch.ok()) {
    out.error = "batch: " + batch.error;
    return out;
  }
  out.value.batch = std::move(batch.value);

  // The second value is written by the receiver in one fixed shape.
  const std::string_view meta = parts.value[1];
  constexpr std::string_view head = "{\"source\":\"";
  const std::size_t quote = meta.find('"', head.size());
  if (meta.substr(0, head.size()) != head || quote == std::string_view::npos) {
    out.error = "unexpected source object: " + std::string(meta);
    return out;
  }
  out.value.source = std::string(meta.substr(head.size(), quote - head.size()));
  const std::string_view rest = meta.substr(quote + 1);
  if (rest == ",\"continues\":true}") {
    out.value.continues = true;
  } else if (rest != ",\"continues\":false}") {
    out.error = "unexpected source object: " + std::string(meta);
  }
  return out;
}

Result<std::vector<BatchEvent>> DecodeBatchEvents(const RecordingSink& sink) {
  Result<std::vector<BatchEvent>> out;
  for (const auto& e : sink.events()) {
    if (e.name != "addLogData") {
      out.error = "unexpected event " + e.name;
      return out;
    }
    auto decoded = DecodeBatchEvent(e.argsJson);
    if (!decoded.ok()) {
      out.error = decoded.error + " in " + e.argsJson.substr(0, 300);
      return out;
    }
    out.value.push_back(std::move(decoded.value));
  }
  return out;
}

std::map<std::string, Batch> JoinBySource(const std::vector<BatchEvent>& events) {
  std::map<std::string, Batch> joined;
  for (const BatchEvent& e : events) {
    Batch& records = joined[e.source];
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
