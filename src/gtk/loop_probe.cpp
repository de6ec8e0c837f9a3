/*
 * Measures how long the user-interface loop goes between runs of a 5 ms high-priority timer.
 * StartLoopProbe stores the log threshold, then has the default main context record a baseline
 * wall time and thread processor time and add the timer. Each tick compares against the previous
 * one and raises two atomic maxima, which TakeLongestLoopStall reads and resets.
 */
#include "gtk/loop_probe.h"

#include <glib.h>

#include <atomic>
#include <ctime>

#include "logger/logger.h"

namespace lumaxo::gtk {
namespace {
constexpr gint64 kProbePeriodUs = 5000;
std::atomic<gint64> longestStallUs{0};
std::atomic<gint64> longestBusyUs{0};
std::atomic<bool> started{false};
gint64 logOverUs = 0;                        // set before the timer starts
gint64 lastProbeUs = 0, lastProbeCpuUs = 0;  // UI thread only

gint64 threadCpuUs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<gint64>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

void raise(std::atomic<gint64>& longest, gint64 value) {
  gint64 seen = longest.load();
  // On failure compare_exchange_weak reloads seen, so the loop ends once value is stored or a
  // larger one is already there.
  while (value > seen && !longest.compare_exchange_weak(seen, value)) {
  }
}

gboolean probe(gpointer) {
  const gint64 now = g_get_monotonic_time(), cpu = threadCpuUs();
  // Ticks 12 ms apart give a stall of 7 ms; an on-time tick gives about 0, and negatives never
  // raise the maxima.
  const gint64 stall = now - lastProbeUs - kProbePeriodUs, busy = cpu - lastProbeCpuUs;
  raise(longestStallUs, stall);
  raise(longestBusyUs, busy);
  lastProbeUs = now;
  lastProbeCpuUs = cpu;
  if (logOverUs > 0 && stall > logOverUs) {
    logger::Info("ui loop stall ms: ", stall / 1000, " cpu ms: ", busy / 1000);
  }
  return G_SOURCE_CONTINUE;
}
}  // namespace

void StartLoopProbe(double logOverMs) {
  // Only the first call gets past this.
  if (started.exchange(true)) return;
  logOverUs = static_cast<gint64>(logOverMs * 1000);
  g_main_context_invoke(
      nullptr,
      +[](gpointer) -> gboolean {
        lastProbeUs = g_get_monotonic_time();
        lastProbeCpuUs = threadCpuUs();
        g_timeout_add_full(G_PRIORITY_HIGH, kProbePeriodUs / 1000, probe, nullptr, nullptr);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

LoopStall TakeLongestLoopStall() {
  return {longestStallUs.exchange(0) / 1000.0, longestBusyUs.exchange(0) / 1000.0};
}

}  // namespace lumaxo::gtk
