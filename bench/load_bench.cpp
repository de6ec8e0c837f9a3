// Loading one large log file through "Load Files": time until its batches
// are all handed to the shell (packed into shared memory, as the program's
// shell does, where the shell is built), against a plain read of the same
// file in the same run, and the process's peak memory.
//
//   build-*/bench/load_bench [--benchmark_repetitions=N]
//   LUMAXO_BENCH_MB=200 (default) sets the file size.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/app.h"
#include "json/json.h"
#include "transfer/shared_batch.h"
#include "util/file.h"

namespace {

using Clock = std::chrono::steady_clock;

// Answers the open dialog with one file and, like the real shell on the
// calling thread, takes the event's JSON text over into its queue.
class LoadingShell : public lumaxo::shell::Shell {
 public:
  std::string path;
  std::string queued;
  std::string error;
  Clock::time_point emittedAt;

  void Emit(std::string_view, std::string argsJson) override {
    emittedAt = Clock::now();
    queued = std::move(argsJson);
  }
  lumaxo::transfer::BatchSlots slots;
  lumaxo::Result<lumaxo::transfer::SharedBatch> batch;
  void EmitRecords(const lumaxo::events::RecordBatch& records, std::string_view source,
                   bool continues) override {
    lumaxo::transfer::SharedBatchWriter writer;
    writer.Begin(records.dataBytes());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const lumaxo::events::RecordFields r = records.at(i);
      writer.Add(r.jobId, r.level, r.serviceName, r.time, r.functionName, r.data);
    }
    batch = {};  // its slot back first
    batch = writer.Finish(source, continues, slots);
    emittedAt = Clock::now();
    if (batch.ok())
      queued = "batch";
    else
      error = batch.error;
  }
  void MessageDialog(lumaxo::shell::DialogKind, std::string_view, std::string_view text) override {
    error = text;
  }
  lumaxo::shell::PathResult SaveFileDialog(const lumaxo::shell::FileDialogOptions&) override {
    return {};
  }
  lumaxo::shell::PathResult ChooseFolderDialog(const lumaxo::shell::FileDialogOptions&) override {
    return {};
  }
  lumaxo::shell::PathsResult OpenMultipleFilesDialog(
      const lumaxo::shell::FileDialogOptions&) override {
    return {{path}, ""};
  }
  void SetMaxSize(int, int) override {}
  void SetMinSize(int, int) override {}
  void SetSize(int, int) override {}
  void CopyText(std::string_view) override {}
  void EmitStoredBatch(std::span<const unsigned char>) override {}
  void SendBatchAgain(const lumaxo::shell::AgainBatch&,
                      std::function<void(bool handed)> settled) override {
    settled(false);
  }
  void Quit() override {}
};

double peakRssMiB() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // kilobytes on Linux
}

// A log file of about `megabytes` MB written in pieces through the real
// writer, so building it does not raise the peak that is measured later.
struct LogFile {
  std::filesystem::path folder;
  std::filesystem::path path;
  size_t bytes = 0;
  size_t records = 0;

  explicit LogFile(size_t megabytes) {
    std::string pattern = (std::filesystem::temp_directory_path() / "lumaxo-bench-XXXXXX").string();
    if (!mkdtemp(pattern.data())) std::abort();
    folder = pattern;
    path = folder / "big.json";
    std::ofstream out(path, std::ios::binary);
    const char* levels[] = {"Info", "Debug", "Warn", "Error", "Notice"};
    const std::string filler =
        "request handled in 12 ms; user=42 items=[1,2,3] path=/api/v1/items?page=2 ";
    std::string chunk = "[";
    const size_t target = megabytes * 1000 * 1000;
    for (size_t i = 0; bytes + chunk.size() < target; ++i) {
      lumaxo::model::LogData record;
      record.Level = levels[i % 5];
      record.JobId = "job-" + std::to_string(i % 12);
      record.ServiceName = "order-service";
      record.Time = "2023-03-03 14:05:09";
      record.FunctionName = "handle";
      record.Data = filler.substr(0, 20 + (i * 37) % filler.size());
      if (i % 7 == 0) record.Data += "\n\tat <frame> & 주문 처리";
      if (i % 50 == 0) record.Data += std::string(600, 'x');
      if (i > 0) chunk += ',';
      lumaxo::json::AppendLogData(chunk, record);
      ++records;
      if (chunk.size() > (1 << 20)) {
        out << chunk;
        bytes += chunk.size();
        chunk.clear();
      }
    }
    chunk += ']';
    out << chunk;
    bytes += chunk.size();
  }
  ~LogFile() {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
};

LogFile& logFile() {
  static LogFile file([] {
    const char* mb = getenv("LUMAXO_BENCH_MB");
    return mb ? static_cast<size_t>(std::atoll(mb)) : size_t{200};
  }());
  return file;
}

// Baseline: the bytes read into memory and scanned once.
void BM_PlainReadAndScan(benchmark::State& state) {
  LogFile& file = logFile();
  for (auto _ : state) {
    auto read = lumaxo::util::ReadWholeFile(file.path.string());
    size_t objects = 0;
    const char* p = read.value.data();
    const char* end = p + read.value.size();
    while ((p = static_cast<const char*>(std::memchr(p, '{', end - p))) != nullptr) {
      ++objects;
      ++p;
    }
    benchmark::DoNotOptimize(objects);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes));
  state.counters["file_MB"] = static_cast<double>(file.bytes) / 1e6;
  state.counters["peak_rss_MiB"] = peakRssMiB();
}

void BM_LoadLogData(benchmark::State& state) {
  LogFile& file = logFile();
  LoadingShell shell;
  shell.path = file.path.string();
  lumaxo::app::App app;
  app.ctx = &shell;
  for (auto _ : state) {
    const auto start = Clock::now();
    app.loadLogData();
    // The files are read on the load thread.
    app.waitForLoads();
    if (!shell.error.empty() || shell.queued.empty()) {
      state.SkipWithError(shell.error.empty() ? "no event" : shell.error.c_str());
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(shell.emittedAt - start).count());
    // The event text stays queued until the iteration ends, as it would
    // until the UI thread delivers it.
    state.PauseTiming();
    std::string().swap(shell.queued);
    shell.batch = {};
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes));
  state.counters["records"] = static_cast<double>(file.records);
  state.counters["file_MB"] = static_cast<double>(file.bytes) / 1e6;
  state.counters["peak_rss_MiB"] = peakRssMiB();
}

// Order matters for the memory figure: ru_maxrss only grows, so the plain
// read runs first and the load's peak is read after it.
BENCHMARK(BM_PlainReadAndScan)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(3);
BENCHMARK(BM_LoadLogData)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1)
    ->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
