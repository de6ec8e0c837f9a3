// How long the user-interface loop goes without running, for the event
// channel benchmark.
#pragma once

namespace lumaxo::bench {

// A timer on the user-interface loop that notes how long the loop went
// without running it. StartLoopProbe may be called from any thread
// once the shell runs; TakeLongestLoopStall returns the longest stall since
// the previous call, in milliseconds beyond the timer's own 5 ms period: as
// wall time, and as the UI thread's own processor time in that stretch (on a
// busy machine the wall time also counts time the thread waited for a core).
struct LoopStall {
  double wallMs = 0;
  double cpuMs = 0;
};
void StartLoopProbe();
LoopStall TakeLongestLoopStall();

}  // namespace lumaxo::bench
