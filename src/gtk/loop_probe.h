// How long the user-interface loop goes without running: for benchmarks and
// the opt-in timing report, never on the program's normal path.
#pragma once

namespace lumaxo::gtk {

// A timer on the user-interface loop that notes how long the loop went
// without running it. StartLoopProbe may be called from any thread once the
// shell runs, and starts one timer however often it is called; with
// `logOverMs` > 0 each stall longer than that is also written to the
// diagnostic log as "ui loop stall ms: W cpu ms: C". TakeLongestLoopStall
// returns the longest stall since the previous call, in milliseconds beyond
// the timer's own 5 ms period: as wall time, and as the UI thread's own
// processor time in that stretch (on a busy machine the wall time also counts
// time the thread waited for a core).
struct LoopStall {
  double wallMs = 0;
  double cpuMs = 0;
};
void StartLoopProbe(double logOverMs = 0);
LoopStall TakeLongestLoopStall();

}  // namespace lumaxo::gtk
