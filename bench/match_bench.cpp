// Searching stored batches for the page (store::MatchBatch), beside a plain
// memchr over the same bytes in the same run (the machines are shared and
// noisy, so only the ratio is comparable between runs).
//
//   build/bench/match_bench --benchmark_min_time=1
//
// The batches: 256 MB of lumaxo-send's generated stream (~115 bytes a record,
// some multi-line and some 1-4 KB messages, a fifth of the words quotes,
// paths, Korean, Japanese or emoji), parsed as the receiver parses it and
// packed 600 records a batch, as a session of 100 million records packs
// them.
//
// Counters (times are the thread's CPU time):
//   MB_per_s         batch bytes searched a second
//   memchr_MB_per_s  memchr over every batch for the byte value they hold least
//   x_memchr         the search's time over the memchr's
//   matched          the share of records matched
//   wide             the share of the data text in records beyond ASCII
// The Stored benchmarks write the batches into a session folder first (in
// the system's temporary folder, so in the page cache) and read each back
// by number as App.MatchBatches does: read_MB_per_s is the reading alone,
// x_read the reading and search over the reading alone. BM_AppMatchBatches
// is the whole call over a session the program stored (see there).

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "app/app.h"
#include "ingest/parser.h"
#include "lumaxo-send/generator.h"
#include "store/batch_match.h"
#include "store/session_history.h"
#include "store/session_writer.h"
#include "transfer/batch_view.h"
#include "transfer/shared_batch.h"

namespace {

using lumaxo::store::BatchQuery;
using lumaxo::store::CompiledQuery;
using lumaxo::store::MatchBatch;
using lumaxo::store::MatchRun;

constexpr std::size_t kBatchBytes = 256u << 20;
constexpr std::size_t kRecordsPerBatch = 600;

struct Batches {
  std::vector<std::string> bytes;
  std::size_t total = 0;
  std::size_t records = 0;
  int rarest = 0;   // the byte value the batches hold least, for the memchr
  double wide = 0;  // the share of the data text in wide records
};

const Batches& batches() {
  static const Batches kBatches = [] {
    Batches b;
    lumaxo::gen::StreamOptions options;
    options.seed = 42;
    lumaxo::gen::Generator generator(options);
    lumaxo::ingest::ViewBatch views;
    lumaxo::transfer::SharedBatchWriter writer;
    std::string text;
    while (b.total < kBatchBytes) {
      text.clear();
      generator.Append(text, kRecordsPerBatch);
      lumaxo::ingest::ParseLogViews(text, views);
      writer.Begin(text.size());
      for (const lumaxo::ingest::LogView& v : views.records) {
        writer.Add(v.JobId, v.Level, v.ServiceName, v.Time(), v.FunctionName, v.Data);
      }
      const auto packed = writer.Pack("tcp:127.0.0.1:5000#1", false);
      if (!packed.ok()) break;
      b.bytes.emplace_back(reinterpret_cast<const char*>(packed.value.data()), packed.value.size());
      b.total += packed.value.size();
      b.records += views.records.size();
    }
    std::size_t data = 0, narrow = 0;
    for (const std::string& batch : b.bytes) {
      const auto v = lumaxo::transfer::CheckBatch(batch.data(), batch.size());
      data += v.value.dataText.size();
      narrow += v.value.narrowUnits;
    }
    b.wide = 1 - static_cast<double>(narrow) / static_cast<double>(data);
    std::size_t count[256] = {};
    for (const std::string& batch : b.bytes) {
      for (const char c : batch) ++count[static_cast<unsigned char>(c)];
    }
    b.rarest = static_cast<int>(std::min_element(std::begin(count), std::end(count)) - count);
    return b;
  }();
  return kBatches;
}

std::span<const unsigned char> bytesOf(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// This thread's CPU time: the machines are shared, and wall time would count
// the time other jobs held the core.
double cpuNow() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Every batch's bytes passed once by memchr: it looks for the byte value
// they hold least, each place of it.
double memchrSeconds(const Batches& b) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const double t0 = cpuNow();
    std::size_t found = 0;
    for (const std::string& s : b.bytes) {
      const char* p = s.data();
      const char* const end = p + s.size();
      while ((p = static_cast<const char*>(std::memchr(p, b.rarest, end - p))) != nullptr) {
        ++found;
        ++p;
      }
    }
    benchmark::DoNotOptimize(found);
    best = std::min(best, cpuNow() - t0);
  }
  return best;
}

CompiledQuery compiled(BatchQuery query) {
  lumaxo::Result<CompiledQuery> q = lumaxo::store::CompileQuery(query);
  return q.value;
}

// Searches every batch once per iteration; `read(i)` gives batch i's bytes.
template <class Read>
std::size_t searchAll(const CompiledQuery& query, std::size_t count, Read read, bool& failed) {
  std::size_t matched = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const lumaxo::Result<std::vector<MatchRun>> runs = MatchBatch(read(i), query);
    failed = failed || !runs.ok();
    for (const MatchRun& r : runs.value) matched += r.length;
  }
  return matched;
}

// Times `search` in each iteration beside `baselineSeconds` (the time of a
// baseline over the same bytes, measured right before it), and reports both
// as MB of batches a second and their ratio, "x_<baseline>".
// The search is timed in this thread's CPU time, unless `now` and `since`
// say otherwise.
template <class Baseline, class Search, class Now = double (*)(), class Since = double (*)(double)>
void runBeside(
    benchmark::State& state, const std::string& baseline, Baseline baselineSeconds, Search search,
    Now now = cpuNow, Since since = [](double t0) { return cpuNow() - t0; }) {
  const double total = static_cast<double>(batches().total);
  double searchSeconds = 0, baseSeconds = 0;
  for (auto _ : state) {
    baseSeconds += baselineSeconds();
    const auto t0 = now();
    search();
    const double seconds = since(t0);
    state.SetIterationTime(seconds);
    searchSeconds += seconds;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["MB_per_s"] = total * n / searchSeconds / 1e6;
  state.counters[baseline + "_MB_per_s"] = total * n / baseSeconds / 1e6;
  state.counters["x_" + baseline] = searchSeconds / baseSeconds;
}

void runInMemory(benchmark::State& state, const BatchQuery& query) {
  const Batches& b = batches();
  const CompiledQuery q = compiled(query);
  std::size_t matched = 0;
  bool failed = false;
  runBeside(
      state, "memchr", [&] { return memchrSeconds(b); },
      [&] {
        matched = searchAll(
            q, b.bytes.size(), [&](std::size_t i) { return bytesOf(b.bytes[i]); }, failed);
      });
  if (failed) state.SkipWithError("a batch could not be searched");
  state.counters["matched"] = static_cast<double>(matched) / static_cast<double>(b.records);
  state.counters["wide"] = b.wide;
}

// No record holds it: the scan over every byte, nothing else.
void BM_MatchRareWord(benchmark::State& state) { runInMemory(state, {{"overflow"}, {}, {}, ""}); }
BENCHMARK(BM_MatchRareWord)->UseManualTime()->Unit(benchmark::kMillisecond);

// A word of the generator's dictionary: about one record in five.
void BM_MatchCommonWord(benchmark::State& state) { runInMemory(state, {{"payment"}, {}, {}, ""}); }
BENCHMARK(BM_MatchCommonWord)->UseManualTime()->Unit(benchmark::kMillisecond);

// Two words, one excluded, and the records below Info hidden.
void BM_MatchTwoTermsAndALevel(benchmark::State& state) {
  runInMemory(state, {{"card"}, {"refused"}, {}, "Info"});
}
BENCHMARK(BM_MatchTwoTermsAndALevel)->UseManualTime()->Unit(benchmark::kMillisecond);

// The batches in a session folder, read back by number.
struct StoredBatches {
  std::filesystem::path folder;
  std::unique_ptr<lumaxo::store::SessionWriter> writer;

  StoredBatches() {
    folder = std::filesystem::temp_directory_path() /
             ("lumaxo-match-bench-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    lumaxo::store::WriterSettings settings;
    settings.folder = folder.string();
    writer = std::make_unique<lumaxo::store::SessionWriter>(settings, nullptr);
    for (const std::string& b : batches().bytes) writer->Append(b);
    writer->Sync();
  }
  ~StoredBatches() {
    writer.reset();
    std::filesystem::remove_all(folder);
  }
};

StoredBatches& stored() {
  static StoredBatches kStored;
  return kStored;
}

void runStored(benchmark::State& state, const BatchQuery& query) {
  const Batches& b = batches();
  lumaxo::store::SessionWriter& writer = *stored().writer;
  const CompiledQuery q = compiled(query);
  bool failed = false;
  auto readAll = [&] {
    const double t0 = cpuNow();
    std::size_t read = 0;
    for (std::size_t i = 0; i < b.bytes.size(); ++i) {
      const lumaxo::Result<std::string> bytes = writer.Read(i + 1);
      failed = failed || !bytes.ok();
      read += bytes.value.size();
    }
    benchmark::DoNotOptimize(read);
    return cpuNow() - t0;
  };
  runBeside(state, "read", readAll, [&] {
    lumaxo::Result<std::string> bytes;
    searchAll(
        q, b.bytes.size(),
        [&](std::size_t i) {
          bytes = writer.Read(i + 1);
          failed = failed || !bytes.ok();
          return bytesOf(bytes.value);
        },
        failed);
  });
  if (failed) state.SkipWithError("a batch could not be read or searched");
}

void BM_StoredMatchRareWord(benchmark::State& state) {
  runStored(state, {{"overflow"}, {}, {}, ""});
}
BENCHMARK(BM_StoredMatchRareWord)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_StoredMatchCommonWord(benchmark::State& state) {
  runStored(state, {{"payment"}, {}, {}, ""});
}
BENCHMARK(BM_StoredMatchCommonWord)->UseManualTime()->Unit(benchmark::kMillisecond);

// App.MatchBatches over a session the program stored (its own session
// folder under a temporary XDG_STATE_HOME), 1,024 numbers a call as the
// page asks, on the call's thread and one more; beside a read of every
// batch by number on one thread. Wall-clock times: the second thread is
// the point. x_read is the calls' time over the reading alone.
void BM_AppMatchBatches(benchmark::State& state) {
  const Batches& b = batches();
  const std::filesystem::path home = std::filesystem::temp_directory_path() /
                                     ("lumaxo-match-bench-home-" + std::to_string(::getpid()));
  std::filesystem::create_directories(home);
  ::setenv("XDG_STATE_HOME", home.c_str(), 1);
  {
    std::unique_ptr<lumaxo::app::App> app = lumaxo::app::NewApp();
    auto* history = dynamic_cast<lumaxo::store::SessionHistory*>(app->Options().history);
    if (history == nullptr) {
      state.SkipWithError("the store is off");
      return;
    }
    for (const std::string& batch : b.bytes) history->Keep(bytesOf(batch));
    history->Sync();
    std::vector<std::string> calls;
    for (std::size_t from = 1; from <= b.bytes.size(); from += lumaxo::app::kMaxMatchedBatches) {
      std::string numbers;
      const std::size_t to = std::min(b.bytes.size(), from + lumaxo::app::kMaxMatchedBatches - 1);
      for (std::size_t n = from; n <= to; ++n)
        numbers += (n == from ? "" : ",") + std::to_string(n);
      calls.push_back("[[" + numbers + "], " + R"({"include":[")" +
                      std::string(state.range(0) ? "payment" : "overflow") + R"("]}])");
    }
    using Clock = std::chrono::steady_clock;
    auto secondsSince = [](Clock::time_point t0) {
      return std::chrono::duration<double>(Clock::now() - t0).count();
    };
    bool failed = false;
    runBeside(
        state, "read",
        [&] {
          const Clock::time_point t0 = Clock::now();
          for (std::size_t n = 1; n <= b.bytes.size(); ++n)
            failed = failed || !history->Read(n).ok();
          return secondsSince(t0);
        },
        [&] {
          for (const std::string& call : calls) {
            const lumaxo::shell::CallOutcome out = app->Call("MatchBatches", call);
            failed = failed || !out.ok() || out.value.find("\"missing\":[]") == std::string::npos;
          }
        },
        [&] { return Clock::now(); }, secondsSince);
    if (failed) state.SkipWithError("a call failed or left batches missing");
  }
  std::filesystem::remove_all(home);
}
BENCHMARK(BM_AppMatchBatches)->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
