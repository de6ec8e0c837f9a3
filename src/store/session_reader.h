// Reads a session's folder back: every sound batch of its segment files, in
// number order, and what was skipped and why.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/segment.h"
#include "util/result.h"

namespace lumaxo::store {

// A sound batch and the segment file it is in.
struct StoredBatch {
  std::uint32_t segment = 0;  // the file's index (SegmentName)
  Frame frame;
};

struct SessionScan {
  std::vector<StoredBatch> batches;  // batch numbers ascending
  // What could not be read, one line each:
  //   "seg-000002.lxs: batch 7 does not match its checksum (4,128 bytes skipped)"
  std::vector<std::string> skipped;
};

// The indexes of the segment files in `folder` (SegmentName), ascending.
Result<std::vector<std::uint32_t>> SegmentIndexes(const std::string& folder);

// Scans every segment file of `folder`. A batch number repeated in a later
// file, or going back, is skipped like any other damage.
Result<SessionScan> ScanSession(const std::string& folder);

// The bytes of one stored batch, checked against its checksum again (the
// file may have changed since the scan).
Result<std::string> ReadStoredBatch(const std::string& folder, const StoredBatch& batch);

}  // namespace lumaxo::store
