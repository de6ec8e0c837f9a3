// The names saved log files get: the time the save began and the job id.
#pragma once

#include <ctime>
#include <set>
#include <string>
#include <string_view>

namespace lumaxo::app {

// The job id with every character a Windows file name cannot hold
// (\ / : * ? " < > | and everything below U+0020) replaced by "_", so the
// name always names one file directly in the chosen folder.
std::string SafeJobId(std::string_view jobId);

// "<yyyymmddhhmmss>_<safe job id>.json" for the given local time:
// 2023-03-03 14:05:09, "job-7" => "20230303140509_job-7.json".
std::string LogFileName(const std::tm& localTime, std::string_view jobId);

// The current local wall-clock time.
std::tm LocalNow();

// `name` if not yet in `taken`, else the first free "<stem>-2.json",
// "<stem>-3.json", ...; the result is added to `taken`. Keeps two jobs of one
// "Save As All" whose names collide from overwriting each other.
std::string ClaimName(const std::string& name, std::set<std::string>& taken);

}  // namespace lumaxo::app
