// A segment file of the session store, whatever its bytes: the scan reads
// only inside them, every batch it keeps is inside the file and matches its
// checksum, the numbers ascend, the skipped stretches and the batches never
// overlap, and the kept batches written out again scan back the same with
// nothing skipped.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "store/segment.h"
#include "util/crc32c.h"

using namespace lumaxo::store;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so that reading one byte past the end is caught.
  const std::string file(reinterpret_cast<const char*>(data), size);
  const SegmentScan scan = ScanSegment(file);
  if (!scan.error.empty()) {
    if (!scan.frames.empty() || !scan.skipped.empty()) std::abort();
    return 0;
  }
  if (scan.soundEnd > size) std::abort();
  std::uint64_t last = 0;
  std::uint64_t covered = kSegmentHeaderBytes;  // frames and skips follow one another
  std::string again = SegmentHeader();
  std::size_t skip = 0;
  for (const Frame& f : scan.frames) {
    while (skip < scan.skipped.size() && scan.skipped[skip].offset < f.offset) {
      if (scan.skipped[skip].offset < covered) std::abort();
      covered = scan.skipped[skip].offset + scan.skipped[skip].bytes;
      ++skip;
    }
    if (f.offset < covered + kFrameHeaderBytes || f.offset + f.bytes > size) std::abort();
    if (f.batchNumber <= last) std::abort();
    last = f.batchNumber;
    const std::string_view batch = std::string_view(file).substr(f.offset, f.bytes);
    if (lumaxo::util::Crc32c(batch) != lumaxo::util::Crc32cPortable(batch)) std::abort();
    covered = f.offset + f.bytes;
    AppendFrame(again, f.batchNumber, batch);
  }
  const SegmentScan rescan = ScanSegment(again);
  if (!rescan.error.empty() || !rescan.skipped.empty() ||
      rescan.frames.size() != scan.frames.size()) {
    std::abort();
  }
  for (std::size_t i = 0; i < scan.frames.size(); ++i) {
    if (rescan.frames[i].batchNumber != scan.frames[i].batchNumber) std::abort();
    if (std::string_view(again).substr(rescan.frames[i].offset, rescan.frames[i].bytes) !=
        std::string_view(file).substr(scan.frames[i].offset, scan.frames[i].bytes)) {
      std::abort();
    }
  }
  return 0;
}
