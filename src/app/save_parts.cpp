// Saves too large for one bridge call: their parts collected under the page's
// save id until the last one runs the save.
#include <iterator>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "app/app.h"
#include "logger/logger.h"
#include "util/result.h"

namespace lumaxo::app {
namespace {

constexpr std::string_view kNothingToContinue = "a part continues a record that no part began";

// Adds a part's records to those its save holds. With `continues`, the part's
// first record is the rest of the last one held (a record too long for one
// call comes in pieces): only its data is taken. Fails when there is no
// record to continue.
Result<void> append(model::Batch& to, model::Batch&& from, bool continues) {
  // Example: holding [A] and given [B-rest, C] with `continues` gives [A joined with B-rest, C];
  // an empty part changes nothing, even with `continues`.
  auto first = from.begin();
  if (continues && first != from.end()) {
    if (to.empty()) return Fail(std::string(kNothingToContinue));
    to.back().Data += first->Data;
    ++first;
  }
  // Nothing is held yet and nothing was merged, so the part's batch is moved in whole rather than
  // record by record.
  if (to.empty() && first == from.begin()) {
    to = std::move(from);
    return Ok();
  }
  to.insert(to.end(), std::make_move_iterator(first), std::make_move_iterator(from.end()));
  return Ok();
}

}  // namespace

// Each call adds its part under `saveId`, and only the call with `last` runs the save. The save
// tells its own failures in dialogs, so this answers Ok once the parts fit together.
Result<void> App::SaveLogDataPart(const std::string& saveId, const std::string& jobId,
                                  model::Batch records, bool last, bool continues) {
  model::Batch whole;
  {
    std::lock_guard<std::mutex> lock(partsMutex_);
    model::Batch& parts = saveParts_[saveId];
    if (Result<void> added = append(parts, std::move(records), continues); !added.ok()) {
      // A failed part drops everything the save holds, so a later part with `continues` fails too
      // instead of joining a broken record.
      saveParts_.erase(saveId);
      return added;
    }
    if (!last) return Ok();
    whole = std::move(parts);
    saveParts_.erase(saveId);
  }
  // This runs after the lock is released, because the save opens a dialog and other parts calls
  // would otherwise wait on it.
  SaveLogData(jobId, whole);
  return Ok();
}

Result<std::optional<std::map<std::string, model::Batch>>> App::collectJobParts(
    JobParts& into, const std::string& saveId, std::map<std::string, model::Batch> jobs, bool last,
    bool continues) {
  std::lock_guard<std::mutex> lock(partsMutex_);
  // `continues` applies to every job in the part, so each job's first record extends that job's
  // last held record.
  std::map<std::string, model::Batch>& parts = into[saveId];
  for (auto& [jobId, records] : jobs) {
    if (Result<void> added = append(parts[jobId], std::move(records), continues); !added.ok()) {
      into.erase(saveId);
      return Fail(added);
    }
  }
  // An empty optional means more parts are to come; the map is handed back, and dropped from
  // `into`, only with `last`.
  if (!last) return Ok(std::optional<std::map<std::string, model::Batch>>());
  std::map<std::string, model::Batch> whole = std::move(parts);
  into.erase(saveId);
  return Ok(std::optional(std::move(whole)));
}

Result<void> App::SaveAllLogDataPart(const std::string& saveId,
                                     std::map<std::string, model::Batch> jobs, bool last,
                                     bool continues) {
  // The lock is released when collectJobParts returns, so the save and its dialog run outside it.
  auto whole = collectJobParts(saveAllParts_, saveId, std::move(jobs), last, continues);
  if (!whole.ok()) return Fail(whole);
  if (whole.value) SaveAllLogData(*whole.value);
  return Ok();
}

Result<void> App::SaveShownLogDataPart(const std::string& saveId,
                                       std::map<std::string, model::Batch> jobs, bool last,
                                       bool continues) {
  auto whole = collectJobParts(saveShownParts_, saveId, std::move(jobs), last, continues);
  if (!whole.ok()) return Fail(whole);
  if (whole.value) SaveShownLogData(*whole.value);
  return Ok();
}

// The id is erased from all three maps, so the caller need not know which kind of save it was.
void App::dropSaveParts(const std::string& saveId) {
  std::lock_guard<std::mutex> lock(partsMutex_);
  saveParts_.erase(saveId);
  saveAllParts_.erase(saveId);
  saveShownParts_.erase(saveId);
}

// The maps are swapped out under the lock and counted after it, so parts calls that arrive
// meanwhile start afresh.
void App::PageLost() {
  std::map<std::string, model::Batch> parts;
  JobParts allParts;
  JobParts shownParts;
  {
    std::lock_guard<std::mutex> lock(partsMutex_);
    parts.swap(saveParts_);
    allParts.swap(saveAllParts_);
    shownParts.swap(saveShownParts_);
  }
  // Example: one Save As holding 3 records and one Save As All with jobs of 2 and 5 records give 2
  // saves and 10 records.
  const std::size_t saves = parts.size() + allParts.size() + shownParts.size();
  std::size_t records = 0;
  for (const auto& [id, batch] : parts) records += batch.size();
  for (const JobParts* jobParts : {&allParts, &shownParts}) {
    for (const auto& [id, jobs] : *jobParts) {
      for (const auto& [jobId, batch] : jobs) records += batch.size();
    }
  }
  if (saves > 0) {
    logger::Info("the page was lost during ", std::to_string(saves), " save(s); dropped the ",
                 std::to_string(records), " records received for them");
  }
}

}  // namespace lumaxo::app
