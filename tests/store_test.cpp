// The session store's segment files: every sound batch comes back from a
// file cut anywhere or damaged anywhere, and nothing else does.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "store/segment.h"
#include "util/crc32c.h"

namespace lumaxo::store {
namespace {

TEST(Crc32c, KnownValuesAndBothPathsAgree) {
  EXPECT_EQ(util::Crc32c("123456789"), 0xE3069283u);
  EXPECT_EQ(util::Crc32c(""), 0u);
  std::mt19937 rng(7);
  for (std::size_t n : {1, 7, 8, 9, 63, 64, 1000}) {
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng());
    EXPECT_EQ(util::Crc32c(s), util::Crc32cPortable(s)) << n;
    // In pieces, as a whole.
    const std::string_view v(s);
    EXPECT_EQ(util::Crc32c(v.substr(n / 3), util::Crc32c(v.substr(0, n / 3))), util::Crc32c(s));
  }
}

// Batches of lengths that exercise the padding: 0 to 9 bytes and a longer one.
std::vector<std::string> sampleBatches() {
  std::vector<std::string> batches;
  for (int n = 0; n < 10; ++n) batches.push_back(std::string(static_cast<std::size_t>(n), 'a' + n));
  batches.push_back(std::string(1000, 'z'));
  return batches;
}

std::string segmentOf(const std::vector<std::string>& batches, std::uint64_t first = 1) {
  std::string file = SegmentHeader();
  for (std::size_t i = 0; i < batches.size(); ++i) AppendFrame(file, first + i, batches[i]);
  return file;
}

std::vector<std::string> batchesIn(std::string_view file, const SegmentScan& scan) {
  std::vector<std::string> out;
  for (const Frame& f : scan.frames) out.emplace_back(file.substr(f.offset, f.bytes));
  return out;
}

TEST(Segment, ReadsBackEveryBatchInOrder) {
  const std::vector<std::string> batches = sampleBatches();
  const std::string file = segmentOf(batches, 5);
  const SegmentScan scan = ScanSegment(file);
  EXPECT_EQ(scan.error, "");
  EXPECT_TRUE(scan.skipped.empty());
  EXPECT_EQ(batchesIn(file, scan), batches);
  for (std::size_t i = 0; i < scan.frames.size(); ++i) EXPECT_EQ(scan.frames[i].batchNumber, 5 + i);
  EXPECT_EQ(scan.soundEnd, file.size());
  EXPECT_EQ(file.size() % 8, 0u);
}

// A crash may cut the file anywhere: every batch wholly before the cut comes
// back, none after it, and the sound end is where a writer goes on.
TEST(Segment, AFileCutAnywhereKeepsTheBatchesBeforeTheCut) {
  const std::vector<std::string> batches = sampleBatches();
  const std::string file = segmentOf(batches);
  std::vector<std::size_t> ends;  // where each batch's bytes end
  std::size_t at = kSegmentHeaderBytes;
  for (const std::string& b : batches) {
    ends.push_back(at + kFrameHeaderBytes + b.size());
    at += FrameBytes(b.size());
  }
  for (std::size_t cut = kSegmentHeaderBytes; cut <= file.size(); ++cut) {
    const std::string_view part = std::string_view(file).substr(0, cut);
    const SegmentScan scan = ScanSegment(part);
    std::size_t whole = 0;
    while (whole < ends.size() && ends[whole] <= cut) ++whole;
    const std::vector<std::string> expected(batches.begin(),
                                            batches.begin() + static_cast<long>(whole));
    ASSERT_EQ(batchesIn(part, scan), expected) << "cut at " << cut;
    EXPECT_EQ(scan.skipped.empty(), scan.soundEnd == cut) << "cut at " << cut;
  }
}

struct Damage {
  const char* name;
  std::size_t frame;  // which frame is hit
  std::size_t at;     // byte within the frame
  const char* why;    // what the scan says it skipped
};

// One byte changed anywhere in a frame loses that batch only.
TEST(Segment, AChangedByteLosesOnlyItsBatch) {
  const Damage cases[] = {
      {"magic", 3, 0, "damaged bytes"},
      {"batch number", 3, 9, "damaged bytes"},
      {"length", 3, 16, "damaged bytes"},
      // The header's checksum covers the batch's.
      {"batch checksum", 3, 21, "damaged bytes"},
      {"batch's first byte", 3, 32, "batch 4 does not match its checksum"},
      {"header checksum", 3, 25, "damaged bytes"},
      {"batch byte", 10, 40, "batch 11 does not match its checksum"},
      {"first frame", 0, 2, "damaged bytes"},
  };
  const std::vector<std::string> batches = sampleBatches();
  const std::string sound = segmentOf(batches);
  for (const Damage& d : cases) {
    std::string file = sound;
    std::size_t start = kSegmentHeaderBytes;
    for (std::size_t i = 0; i < d.frame; ++i) start += FrameBytes(batches[i].size());
    file[start + d.at] = static_cast<char>(file[start + d.at] ^ 0x10);
    const SegmentScan scan = ScanSegment(file);
    std::vector<std::string> expected = batches;
    expected.erase(expected.begin() + static_cast<long>(d.frame));
    EXPECT_EQ(batchesIn(file, scan), expected) << d.name;
    ASSERT_EQ(scan.skipped.size(), 1u) << d.name;
    EXPECT_EQ(scan.skipped[0].why, d.why) << d.name;
    EXPECT_EQ(scan.skipped[0].offset, start) << d.name;
  }
}

TEST(Segment, RefusesWhatIsNoSegmentOfThisVersion) {
  std::string newer = segmentOf(sampleBatches());
  newer[8] = 2;
  const struct {
    std::string file;
    const char* error;
  } cases[] = {
      {"", "not a segment of a Lumaxo session"},
      {"LMXSEG\n", "not a segment of a Lumaxo session"},
      {"{\"job\": []}\n", "not a segment of a Lumaxo session"},
      {newer, "segment version 2, this program reads version 1"},
  };
  for (const auto& c : cases) {
    const SegmentScan scan = ScanSegment(c.file);
    EXPECT_EQ(scan.error, c.error);
    EXPECT_TRUE(scan.frames.empty());
  }
}

TEST(Segment, SkipsBatchesThatRepeatOrGoBack) {
  std::string file = SegmentHeader();
  AppendFrame(file, 3, "three");
  AppendFrame(file, 3, "again");
  AppendFrame(file, 2, "back");
  AppendFrame(file, 4, "four");
  const SegmentScan scan = ScanSegment(file);
  EXPECT_EQ(batchesIn(file, scan), (std::vector<std::string>{"three", "four"}));
  EXPECT_EQ(scan.skipped.size(), 2u);
  // The segment before ended with batch 3.
  EXPECT_EQ(batchesIn(file, ScanSegment(file, 3)), (std::vector<std::string>{"four"}));
}

}  // namespace
}  // namespace lumaxo::store
