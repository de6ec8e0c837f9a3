// Escaping received text for the diagnostic log, as the receiver logs each
// read (WriteEscaped, standard error on /dev/null), beside a plain memcpy of
// the same buffer in the same run (the machines are shared and noisy, so only
// the ratio is comparable between runs).
//
//   build/bench/logger_bench --benchmark_min_time=1
//
// Texts: ASCII log lines of about 80 bytes with a tab now and then (what most
// senders write), and Korean text with Latin accents (every character is
// non-ASCII, half of the continuation bytes are 0x80-0x9F).
// Counters: MB_per_s and x_memcpy = escape time over the memcpy's time for
// the same buffer (best of three copies before every escape). Times are the
// thread's CPU time.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <random>
#include <string>

#include "logger/logger.h"

namespace {

constexpr std::size_t kBytes = 32u << 20;

std::string makeText(bool korean) {
  static const char* const kAscii[] = {"invoice", "sent",  "card", "refused", "retry",
                                       "queue",   "id=42", "ok",   "done",    "flush"};
  static const char* const kWide[] = {"\xED\x95\x9C\xEA\xB8\x80",
                                      "\xEC\x84\x9C\xEB\xB2\x84",
                                      "caf\xC3\xA9",
                                      "\xEC\x98\xA4\xEB\xA5\x98",
                                      "\xC3\xA0",
                                      "\n"};
  std::mt19937 rng(20716);
  std::string s;
  s.reserve(kBytes + 64);
  while (s.size() < kBytes) {
    if (korean) {
      s += kWide[std::uniform_int_distribution<int>(0, 4)(rng)];
      s += std::uniform_int_distribution<int>(0, 10)(rng) == 0 ? "\n" : " ";
    } else {
      s += kAscii[std::uniform_int_distribution<int>(0, 9)(rng)];
      const int end = std::uniform_int_distribution<int>(0, 39)(rng);
      s += end < 3 ? "\n" : end == 3 ? "\t" : " ";
    }
  }
  s.resize(kBytes);
  return s;
}

double threadSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

void escape(benchmark::State& state, bool korean) {
  const std::string text = makeText(korean);
  const int savedStderr = dup(2);
  const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
  dup2(null, 2);
  close(null);
  std::string copy(text.size(), '\0');
  double escapeSeconds = 0;
  double copySeconds = 0;
  std::size_t escapedBytes = 0;
  for (auto _ : state) {
    double best = 1e9;
    for (int k = 0; k < 3; ++k) {
      const double t0 = threadSeconds();
      std::memcpy(copy.data(), text.data(), text.size());
      benchmark::DoNotOptimize(copy.data());
      best = std::min(best, threadSeconds() - t0);
    }
    copySeconds += best;
    const double t0 = threadSeconds();
    lumaxo::logger::WriteEscaped(lumaxo::logger::Level::Info, text);
    escapeSeconds += threadSeconds() - t0;
  }
  escapedBytes = lumaxo::logger::EscapeControls(text).size();
  dup2(savedStderr, 2);
  close(savedStderr);
  const double mb =
      static_cast<double>(text.size()) * static_cast<double>(state.iterations()) / 1e6;
  state.counters["MB_per_s"] = mb / escapeSeconds;
  state.counters["x_memcpy"] = escapeSeconds / copySeconds;
  state.counters["out_x_in"] = static_cast<double>(escapedBytes) / static_cast<double>(text.size());
}

void BM_escape_ascii(benchmark::State& state) { escape(state, false); }
void BM_escape_korean(benchmark::State& state) { escape(state, true); }

BENCHMARK(BM_escape_ascii)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_escape_korean)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
