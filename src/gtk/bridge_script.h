// The script the shell puts into every page before the page's own scripts:
// window.lumaxo.call / window.lumaxo.on and the event delivery function.
#pragma once

#include <string_view>

namespace lumaxo::gtk {

// Name of the script message handler (with reply) that carries calls.
inline constexpr const char* kBridgeHandler = "lumaxo";

// Name of the script message handler that takes the page's timing reports
// (the number of records stored, after they are painted, and the time spent
// storing them) and how late the page's own timer ran. The shell registers it
// only when LUMAXO_REPORT_TIMING=1; only then does window.lumaxo carry
// reportStored(records, handlerMs, decodeMs) and the page time its timer.
inline constexpr const char* kTimingReportHandler = "lumaxoTiming";
inline constexpr const char* kTimingReportVariable = "LUMAXO_REPORT_TIMING";
// With the timing report on, the page's thread and the user-interface loop
// each report every stall longer than this (a frame at 60 Hz).
inline constexpr int kReportStallsOverMs = 16;

std::string_view BridgeScript();

}  // namespace lumaxo::gtk
