/*
 * Runs a 5 ms high-priority timer on the default GLib main loop that records, between firings, the
 * longest wall-clock gap beyond the period and the UI thread's processor time.
 * TakeLongestLoopStall reads both maxima and resets them.
 */
#include "loop_probe.h"

#include <glib.h>

#include <atomic>
#include <ctime>

namespace lumaxo::bench {
namespace {
constexpr gint64 kProbePeriodUs = 5000;
std::atomic<gint64> longestStallUs{0};
std::atomic<gint64> longestBusyUs{0};
// Touched only by callbacks on the loop's thread, so plain variables suffice.
gint64 lastProbeUs = 0, lastProbeCpuUs = 0;  // UI thread only

gint64 threadCpuUs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<gint64>(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
}

void raise(std::atomic<gint64>& longest, gint64 value) {
  gint64 seen = longest.load();
  // On failure compare_exchange_weak reloads seen, so the loop ends once value no longer exceeds
  // it.
  while (value > seen && !longest.compare_exchange_weak(seen, value)) {
  }
}
}  // namespace

void StartLoopProbe() {
  g_main_context_invoke(
      nullptr,
      +[](gpointer) -> gboolean {
        lastProbeUs = g_get_monotonic_time();
        lastProbeCpuUs = threadCpuUs();
        g_timeout_add_full(
            G_PRIORITY_HIGH, kProbePeriodUs / 1000,
            +[](gpointer) -> gboolean {
              gint64 now = g_get_monotonic_time(), cpu = threadCpuUs();
              // A firing 12 ms after the previous one records a 7 ms stall.
              raise(longestStallUs, now - lastProbeUs - kProbePeriodUs);
              raise(longestBusyUs, cpu - lastProbeCpuUs);
              lastProbeUs = now;
              lastProbeCpuUs = cpu;
              return G_SOURCE_CONTINUE;
            },
            nullptr, nullptr);
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

LoopStall TakeLongestLoopStall() {
  return {longestStallUs.exchange(0) / 1000.0, longestBusyUs.exchange(0) / 1000.0};
}

}  // namespace lumaxo::bench
