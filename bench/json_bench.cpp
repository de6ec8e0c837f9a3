// JSON writing and reading speed on a generated log list of about 150 MB
// (about 110 text bytes a record, 20 job ids, all levels, some multi-line and
// some 1-4 KB messages; one word in eight with quotes, backslashes, tabs,
// '<', '&' or non-ASCII text), beside
// two baselines measured in the same run: a memcpy of the same bytes and
// simdjson's own parse (the validation pass the reader builds on).
//
//   build-*/bench/json_bench [--benchmark_repetitions=N]
//   LUMAXO_BENCH_MB=150 (default) sets the size of the list.
//
// First use of fresh memory is very slow on some machines (a page fault per
// 4 KiB). Every benchmark writes into memory reused from its previous
// iteration where the API allows it; "Decode" necessarily builds new records.
// Running under GLIBC_TUNABLES=glibc.malloc.hugetlb=1 shows the difference.
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>

#include "json/json.h"

namespace {

using lumaxo::model::Batch;
using lumaxo::model::LogData;

std::size_t benchBytes() {
  const char* mb = std::getenv("LUMAXO_BENCH_MB");
  return static_cast<std::size_t>(mb != nullptr ? std::atoi(mb) : 150) << 20;
}

// Message text: plain ASCII words, and about one word in eight that needs
// escaping or is non-ASCII.
std::string message(std::mt19937& random, std::size_t length) {
  static const char* const kPlain[] = {"request", "accepted", "from",  "user",    "id=42",
                                       "took",    "12ms",     "retry", "payload", "cache",
                                       "miss",    "ok",       "path",  "/v1/log", "done"};
  static const char* const kSpecial[] = {"\"quoted\"", "C:\\logs", "\ttabbed", "한국어",
                                         "메시지",     "<tag>",    "a&b",      "café"};
  std::string text;
  while (text.size() < length) {
    if (!text.empty()) text += random() % 25 == 0 ? "\n" : " ";
    text += random() % 8 == 0 ? kSpecial[random() % std::size(kSpecial)]
                              : kPlain[random() % std::size(kPlain)];
  }
  return text;
}

Batch makeRecords(std::size_t targetBytes) {
  static const char* const kLevels[] = {"Alert",  "Panic", "Error", "Warn",
                                        "Notice", "Info",  "Debug"};
  std::mt19937 random(42);
  Batch records;
  std::size_t total = 0;
  while (total < targetBytes) {
    LogData r;
    r.Level = kLevels[random() % std::size(kLevels)];
    r.JobId = "job-" + std::to_string(random() % 20);
    r.ServiceName = "svc-" + std::to_string(random() % 5);
    r.Time = "2023-03-03 14:05:" + std::to_string(10 + random() % 50);
    r.FunctionName = random() % 3 == 0 ? "" : "handleRequest";
    const std::size_t length = random() % 100 == 0 ? 1024 + random() % 3072 : 20 + random() % 60;
    r.Data = message(random, length);
    total += 80 + r.Level.size() + r.JobId.size() + r.ServiceName.size() + r.Time.size() +
             r.FunctionName.size() + r.Data.size();
    records.push_back(std::move(r));
  }
  return records;
}

struct Fixture {
  Batch records = makeRecords(benchBytes());
  std::string json = lumaxo::json::EncodeLogList(records);
  std::size_t textBytes = [this] {
    std::size_t n = 0;
    for (const LogData& r : records) {
      n += r.Level.size() + r.JobId.size() + r.ServiceName.size() + r.Time.size() +
           r.FunctionName.size() + r.Data.size();
    }
    return n;
  }();
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void setCounters(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * fixture().records.size()),
                         benchmark::Counter::kIsRate);
}

// Baseline: copying the JSON text into memory used before.
void BM_Memcpy(benchmark::State& state) {
  const std::string& json = fixture().json;
  std::string copy(json.size(), '\0');
  for (auto _ : state) {
    std::memcpy(copy.data(), json.data(), json.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  setCounters(state, json.size());
}

// Writing the list into a buffer reused between iterations, as the event
// queue and the file writer do. Bytes are those of the JSON written.
void BM_Encode(benchmark::State& state) {
  std::string out;
  out.reserve(fixture().json.size() + 4096);
  lumaxo::json::AppendLogList(out, fixture().records);  // touches the buffer once
  for (auto _ : state) {
    out.clear();
    lumaxo::json::AppendLogList(out, fixture().records);
    benchmark::DoNotOptimize(out.data());
  }
  if (out != fixture().json) state.SkipWithError("encoding differs");
  setCounters(state, fixture().json.size());
}

// Baseline: simdjson's parse of the text alone (parser kept between runs).
void BM_SimdjsonParse(benchmark::State& state) {
  simdjson::dom::parser parser;
  if (parser.parse(fixture().json).error()) state.SkipWithError("parse failed");  // allocates
  for (auto _ : state) {
    simdjson::dom::element root;
    if (parser.parse(fixture().json).get(root)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(root);
  }
  setCounters(state, fixture().json.size());
}

// Resident memory now, MiB.
double residentMiB() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return static_cast<double>(resident) * 4096 / (1 << 20);
}

// The JSON text to records, as loading a file does.
void BM_Decode(benchmark::State& state) {
  const double before = residentMiB();
  {
    const auto first = lumaxo::json::DecodeLogList(fixture().json);  // warms the heap
    state.counters["resident_growth_MiB"] = residentMiB() - before;
  }
  for (auto _ : state) {
    lumaxo::Result<Batch> result = lumaxo::json::DecodeLogList(fixture().json);
    if (!result.ok() || result.value.size() != fixture().records.size()) {
      state.SkipWithError("decoding failed");
    }
    benchmark::DoNotOptimize(result.value.data());
  }
  setCounters(state, fixture().json.size());
}

// Finding the arguments of a "SaveLogData" call (a job id and the list) in
// the bridge's argument array, without copying them.
void BM_SplitArguments(benchmark::State& state) {
  const std::string args = "[\"job-1\"," + fixture().json + "]";
  for (auto _ : state) {
    const auto split = lumaxo::json::SplitArrayViews(args);
    if (split.value.size() != 2) state.SkipWithError("splitting failed");
    benchmark::DoNotOptimize(split.value.data());
  }
  setCounters(state, args.size());
}

// Prints each benchmark's bytes per second against the memcpy baseline
// measured in the same run.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
      const auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) rates_[run.run_name.function_name] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    const double memcpyRate = rates_.count("Memcpy") ? rates_["Memcpy"] : 0;
    std::printf("\n%zu records, %.1f MB of JSON, %.1f MB of field text\n", fixture().records.size(),
                fixture().json.size() / 1e6, fixture().textBytes / 1e6);
    for (const auto& [name, rate] : rates_) {
      std::printf("%-16s %7.3f GB/s", name.c_str(), rate / 1e9);
      if (memcpyRate > 0) std::printf("   %6.3f of memcpy", rate / memcpyRate);
      std::printf("\n");
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Encode)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_SimdjsonParse)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->MinTime(3.0);
BENCHMARK(BM_SplitArguments)->Unit(benchmark::kMillisecond)->MinTime(3.0);

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  fixture();  // built before timing starts
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
