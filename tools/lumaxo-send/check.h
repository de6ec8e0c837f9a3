// Checks what a receiver saved of generated streams against the streams made
// again: the log files of a Save As All (or a Save As) in a folder, one
// file per job named "<yyyymmddhhmmss>_<job>.json", each a JSON array of
// records with the keys level, jobId, serviceName, time, functionName, data.
#pragma once

#include <cstdint>
#include <string>

#include "lumaxo-send/generator.h"

namespace lumaxo::gen {

struct CheckOptions {
  StreamOptions stream;  // connection i is generated with seed + i
  int connections = 1;
  std::size_t count = 0;  // records per connection
  bool allJobs = false;   // every job generated must have a file
};

struct CheckReport {
  bool ok = false;
  std::uint64_t jobsSent = 0, jobsSaved = 0;
  std::uint64_t recordsSent = 0;    // of all jobs
  std::uint64_t recordsToFind = 0;  // of the jobs with a file
  std::uint64_t recordsSaved = 0, recordsFound = 0;
  std::uint64_t missing = 0, unexpected = 0;
  std::string text;  // lines for a person: the figures, then the first problems
};

// Every record of a job with a file must be in that file, equal to what was
// sent, the records of each connection in the order sent, none twice, and
// nothing else. Records are compared by a 64-bit hash of their fields;
// records of the same content on two connections are told apart by what
// follows them.
CheckReport CheckSaved(const std::string& folder, const CheckOptions& options);

}  // namespace lumaxo::gen
