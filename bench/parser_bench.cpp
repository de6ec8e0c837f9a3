// Record parser speed on a realistic stream, beside a plain memchr scan of the
// same buffer in the same run (the machines are shared and noisy, so only the
// ratio is comparable between runs).
//
//   build/bench/parser_bench --benchmark_min_time=2
//
// Counters: records_per_s, MB_per_s, and x_memchr = parse time over the
// memchr scan's time for the same buffer, measured right beside it (best of
// five scans before every parse). Times are the thread's CPU time.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "ingest/carry.h"
#include "ingest/parser.h"
#include "transfer/shared_batch.h"

namespace {

using lumaxo::ingest::ParseLogViews;
using lumaxo::ingest::ViewBatch;

// About 110 bytes a record: 20 job ids, all levels, some multi-line and some
// 1-4 KB messages, quotes, backslashes, tabs and non-ASCII text.
std::string makeStream(std::size_t bytes, std::size_t& records) {
  std::mt19937 rng(20716);
  auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  static const char* const kWords[] = {"invoice",
                                       "sent",
                                       "card",
                                       "refused",
                                       "retry",
                                       "queue",
                                       "\"empty\"",
                                       "C:\\tmp\\x",
                                       "\t",
                                       "caf\xC3\xA9",
                                       "\xED\x95\x9C\xEA\xB8\x80",
                                       "ok",
                                       "id=42",
                                       "done"};
  static const char* const kFunctions[] = {"sendMail", "charge", "flush", "poll"};
  std::string s;
  s.reserve(bytes + 8192);
  records = 0;
  while (s.size() < bytes) {
    char time[64];
    std::snprintf(time, sizeof time, "<%d> 2023-03-03T%02d:%02d:%02d.%03d+09:00 ", 1 + pick(7),
                  pick(24), pick(60), pick(60), pick(1000));
    s += time;
    s += "node1 payd[812]: ";
    const std::string job = "job-" + std::to_string(pick(20));
    if (pick(3) == 0) {
      s += std::string("[") + kFunctions[pick(4)] + "][" + job + "][billing] ";
    } else {
      s += "[" + job + "][billing] ";
    }
    const int kind = pick(1000);
    const std::size_t length = kind < 5 ? 1024 + pick(3072) : 8 + pick(24);
    std::size_t written = 0;
    while (written < length) {
      const char* w = kWords[pick(14)];
      s += w;
      s += (kind >= 5 && kind < 40 && pick(4) == 0) ? '\n' : ' ';  // some multi-line
      written += std::strlen(w) + 1;
    }
    s.back() = '\n';
    ++records;
  }
  return s;
}

const std::string& stream(std::size_t& records) {
  static std::size_t count = 0;
  static const std::string kText = makeStream(32u << 20, count);
  records = count;
  return kText;
}

// The baseline: find every line start and check that a record marker stands
// there, nothing more.
std::size_t memchrScan(const std::string& s) {
  std::size_t starts = 0;
  const char* p = s.data();
  const char* const end = p + s.size();
  while (p < end) {
    if (end - p > 3 && p[0] == '<' && p[2] == '>') ++starts;
    const void* nl = std::memchr(p, '\n', end - p);
    if (nl == nullptr) break;
    p = static_cast<const char*>(nl) + 1;
  }
  return starts;
}

// This thread's CPU time: the machines are shared, and wall time would count
// the time other jobs held the core.
double cpuNow() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double memchrSeconds(const std::string& s) {
  double best = 1e9;
  for (int i = 0; i < 5; ++i) {
    benchmark::DoNotOptimize(s.data());
    benchmark::ClobberMemory();
    const double t0 = cpuNow();
    benchmark::DoNotOptimize(memchrScan(s));
    benchmark::ClobberMemory();
    best = std::min(best, cpuNow() - t0);
  }
  return best;
}

// Runs `parse` over the stream and reports it against the memchr scan.
template <class Parse>
void runAgainstMemchr(benchmark::State& state, Parse parse) {
  std::size_t records = 0;
  const std::string& s = stream(records);
  parse(s);  // warm up: buffers touched once, as a long-lived connection has them
  double parseSeconds = 0;
  double scanSeconds = 0;
  for (auto _ : state) {
    scanSeconds += memchrSeconds(s);  // best of 5, beside every parse
    const double t0 = cpuNow();
    parse(s);
    const double seconds = cpuNow() - t0;
    state.SetIterationTime(seconds);
    parseSeconds += seconds;
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["records_per_s"] = static_cast<double>(records) * n / parseSeconds;
  state.counters["MB_per_s"] = static_cast<double>(s.size()) * n / parseSeconds / 1e6;
  state.counters["memchr_MB_per_s"] = static_cast<double>(s.size()) * n / scanSeconds / 1e6;
  state.counters["x_memchr"] = parseSeconds / scanSeconds;
  state.counters["bytes_per_record"] = static_cast<double>(s.size()) / static_cast<double>(records);
}

void BM_MemchrScan(benchmark::State& state) {
  std::size_t records = 0;
  const std::string& s = stream(records);
  std::size_t found = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(s.data());
    found = memchrScan(s);
    benchmark::DoNotOptimize(found);
    benchmark::ClobberMemory();
  }
  if (found != records) state.SkipWithError("memchr scan miscounted");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * s.size()));
  state.counters["records_per_s"] =
      benchmark::Counter(static_cast<double>(records) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}
BENCHMARK(BM_MemchrScan)->Unit(benchmark::kMillisecond);

// The receiver's fast path: views into the chunk, one ViewBatch reused.
void BM_ParseLogViews(benchmark::State& state) {
  ViewBatch views;
  std::size_t records = 0;
  stream(records);
  runAgainstMemchr(state, [&](const std::string& s) {
    ParseLogViews(s, views);
    benchmark::DoNotOptimize(views.records.data());
  });
  if (views.records.size() != records) state.SkipWithError("view parse miscounted");
}
BENCHMARK(BM_ParseLogViews)->UseManualTime()->Unit(benchmark::kMillisecond);

// The public API: six strings per record in a fresh batch every call.
void BM_ParsingLogData(benchmark::State& state) {
  std::size_t records = 0;
  stream(records);
  std::size_t got = 0;
  runAgainstMemchr(state, [&](const std::string& s) {
    const auto result = lumaxo::ingest::parsingLogData(s);
    got = result.batch.size();
  });
  if (got != records) state.SkipWithError("LogData parse miscounted");
}
BENCHMARK(BM_ParsingLogData)->UseManualTime()->Unit(benchmark::kMillisecond);

// The fast path with the page's byte batch packed straight from the views,
// by one writer kept warm from batch to batch, as a connection's thread does.
void BM_ParseLogViewsAndEncode(benchmark::State& state) {
  ViewBatch views;
  lumaxo::transfer::SharedBatchWriter writer;
  std::size_t bytes = 0;
  runAgainstMemchr(state, [&](const std::string& s) {
    ParseLogViews(s, views);
    writer.Begin(s.size());
    for (const lumaxo::ingest::LogView& v : views.records) {
      writer.Add(v.JobId, v.Level, v.ServiceName, v.Time(), v.FunctionName, v.Data);
    }
    const auto packed = writer.Pack("tcp:127.0.0.1:5000#1", false);
    bytes = packed.ok() ? packed.value.size() : 0;
    benchmark::DoNotOptimize(packed.value.data());
  });
  if (bytes == 0) state.SkipWithError("packing failed");
}
BENCHMARK(BM_ParseLogViewsAndEncode)->UseManualTime()->Unit(benchmark::kMillisecond);

// Reads of a realistic size (64 KiB) through the carry into the view parser.
void BM_CarryAndParseLogViews64K(benchmark::State& state) {
  ViewBatch views;
  runAgainstMemchr(state, [&](const std::string& s) {
    lumaxo::ingest::ReadCarry carry;
    constexpr std::size_t kRead = 64 * 1024;
    for (std::size_t at = 0; at < s.size(); at += kRead) {
      ParseLogViews(carry.Feed(std::string_view(s).substr(at, kRead)), views);
    }
    ParseLogViews(carry.Finish(), views);
    benchmark::DoNotOptimize(views.records.data());
  });
}
BENCHMARK(BM_CarryAndParseLogViews64K)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
