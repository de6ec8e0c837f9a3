// App.MatchBatches: the page's search over the batches it let go, done where
// they are stored. The page holds a bounded window of records; rather than
// fetching every other batch back to search it (about a million records a
// second), it asks which records of those batches match and fetches only
// the ones it shows.
#include <algorithm>
#include <cstdint>
#include <exception>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "app/app.h"
#include "logger/logger.h"
#include "store/batch_match.h"
#include "store/session_history.h"

namespace lumaxo::app {
namespace {

// What became of one batch.
struct Searched {
  bool read = false;  // read and searched: in "hits"
  std::vector<store::MatchRun> runs;
  std::string why;  // else why not, when it could not be read or searched
};

// Runs each(i) for i in [0, count) on this thread and, for more than a few,
// one more: the search is bound by the processor, and reading a batch back
// from the page cache costs less than searching it. Halves rather than
// turns, so that each thread reads its segment file in order.
template <class Each>
void onTwoThreads(std::size_t count, const Each& each) {
  constexpr std::size_t kAlone = 8;
  if (count <= kAlone || std::thread::hardware_concurrency() < 2) {
    for (std::size_t i = 0; i < count; ++i) each(i);
    return;
  }
  // Nothing unwinds out of either half: the batches a failure leaves are
  // missing.
  auto run = [&](std::size_t from, std::size_t to) {
    try {
      for (std::size_t i = from; i < to; ++i) each(i);
    } catch (const std::exception& e) {
      logger::Error("searching stored batches: ", e.what());
    }
  };
  const std::size_t half = count / 2;
  std::thread other(run, half, count);
  run(0, half);
  other.join();
}

}  // namespace

Result<std::string> App::MatchBatches(const std::vector<std::uint64_t>& numbers,
                                      const store::BatchQuery& query) {
  const Result<store::CompiledQuery> compiled = store::CompileQuery(query);
  if (!compiled.ok()) return Fail(compiled);
  std::vector<std::uint64_t> distinct;
  {
    std::unordered_set<std::uint64_t> seen;
    for (const std::uint64_t n : numbers) {
      if (seen.insert(n).second) distinct.push_back(n);
    }
  }
  // The numbers are the session's the page asked in: once a reset has ended
  // it, they name other batches, which are missing.
  const std::uint64_t session = history_ != nullptr ? history_->Session() : 0;
  std::vector<Searched> searched(distinct.size());
  if (history_ != nullptr) {
    // No lock is held while batches are read and searched: each Read takes
    // the history's briefly.
    onTwoThreads(distinct.size(), [&](std::size_t i) {
      const Result<events::KeptCopy> batch = history_->Read(distinct[i]);
      if (!batch.ok()) {
        searched[i].why = batch.error;
        return;
      }
      if (batch.value.session != session) return;
      const std::string& bytes = batch.value.bytes;
      Result<std::vector<store::MatchRun>> runs = store::MatchBatch(
          std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()),
          compiled.value);
      if (!runs.ok()) {
        searched[i].why = "batch " + std::to_string(distinct[i]) + ": " + runs.error;
        return;
      }
      searched[i] = {true, std::move(runs.value), {}};
    });
  }

  std::string hits, missing;
  std::size_t unread = 0;
  const std::string* firstWhy = nullptr;
  for (std::size_t i = 0; i < distinct.size(); ++i) {
    const Searched& s = searched[i];
    if (!s.read) {
      if (!s.why.empty() && unread++ == 0) firstWhy = &s.why;
      missing += (missing.empty() ? "" : ",") + std::to_string(distinct[i]);
      continue;
    }
    hits += hits.empty() ? "[" : ",[";
    hits += std::to_string(distinct[i]);
    hits += ",[";
    for (std::size_t k = 0; k < s.runs.size(); ++k) {
      hits += k == 0 ? "[" : ",[";
      hits += std::to_string(s.runs[k].start);
      hits += ',';
      hits += std::to_string(s.runs[k].length);
      hits += ']';
    }
    hits += "]]";
  }
  if (unread > 0) {
    logger::Error(std::to_string(unread), " record batch(es) the page searched could not be ",
                  "read or searched (", *firstWhy, ")");
  }
  return Ok("{\"hits\":[" + hits + "],\"missing\":[" + missing + "]}");
}

}  // namespace lumaxo::app
