// What fresh memory costs on this machine, beside a copy into memory that is
// already there, in the same run. Every record the program keeps is written
// into memory it has not touched before (the page's strings, the shared
// memory of a batch, the diagnostic log's page cache), so this is a floor
// under every figure that grows with the records. On some virtual machines a
// first touch costs tens of times a copy.
//
//   build/bench/memory_bench
//
// Each run maps 64 MiB afresh and writes one byte a page, then gives it back:
//   BM_FirstTouch/0   4 KiB pages, one fault each
//   BM_FirstTouch/1   the same with huge pages advised (MADV_HUGEPAGE)
//   BM_FirstTouch/2   the mapping filled by the kernel at once (MAP_POPULATE)
// Counters: MB_per_s, and x_copy = its time over a memcpy of the same size
// into memory that stays mapped, measured right beside it (best of three).

#include <benchmark/benchmark.h>
#include <sys/mman.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace {

constexpr std::size_t kBytes = 64u << 20;
constexpr std::size_t kPage = 4096;

double secondsSince(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

double bestCopySeconds(std::vector<char>& to, const std::vector<char>& from) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), from.size());
    benchmark::DoNotOptimize(to.data());
    best = std::min(best, secondsSince(start));
  }
  return best;
}

void BM_FirstTouch(benchmark::State& state) {
  const auto how = state.range(0);
  std::vector<char> from(kBytes, 'x');
  std::vector<char> to(kBytes, 'y');
  double touchSeconds = 0;
  double copySeconds = 0;
  for (auto _ : state) {
    copySeconds += bestCopySeconds(to, from);
    auto start = std::chrono::steady_clock::now();
    int flags = MAP_PRIVATE | MAP_ANONYMOUS | (how == 2 ? MAP_POPULATE : 0);
    void* mapped = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, flags, -1, 0);
    if (mapped == MAP_FAILED) {
      state.SkipWithError("mmap failed");
      return;
    }
    auto* p = static_cast<char*>(mapped);
    if (how == 1) ::madvise(p, kBytes, MADV_HUGEPAGE);
    for (std::size_t i = 0; i < kBytes; i += kPage) p[i] = 1;
    benchmark::DoNotOptimize(p);
    double seconds = secondsSince(start);
    ::munmap(mapped, kBytes);
    touchSeconds += seconds;
    state.SetIterationTime(seconds);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["MB_per_s"] = static_cast<double>(kBytes) * n / touchSeconds / 1e6;
  state.counters["copy_MB_per_s"] = static_cast<double>(kBytes) * n / copySeconds / 1e6;
  state.counters["x_copy"] = touchSeconds / copySeconds;
}
BENCHMARK(BM_FirstTouch)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1);

}  // namespace

BENCHMARK_MAIN();
