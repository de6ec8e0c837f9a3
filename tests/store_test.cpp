// The session store's segment files: every sound batch comes back from a
// file cut anywhere or damaged anywhere, and nothing else does.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "store/segment.h"
#include "store/session_reader.h"
#include "store/session_writer.h"
#include "temp_dir.h"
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

// Everything a session's folder gives back, by batch number.
std::map<std::uint64_t, std::string> storedIn(const std::string& folder,
                                              std::vector<std::string>* skipped = nullptr) {
  const Result<SessionScan> scan = ScanSession(folder);
  EXPECT_TRUE(scan.ok()) << scan.error;
  std::map<std::uint64_t, std::string> out;
  for (const StoredBatch& b : scan.value.batches) {
    const Result<std::string> bytes = ReadStoredBatch(folder, b);
    EXPECT_TRUE(bytes.ok()) << bytes.error;
    out[b.frame.batchNumber] = bytes.value;
  }
  if (skipped != nullptr) *skipped = scan.value.skipped;
  return out;
}

// Several receiving threads append at once, across many small segment files:
// every batch is stored once, under the number its Append gave, and the
// files and the folder are the user's alone.
TEST(SessionWriter, StoresEveryBatchOfEveryThreadUnderItsNumber) {
  testing::TempDir dir;
  const std::string folder = (dir.Path() / "session").string();
  std::map<std::uint64_t, std::string> sent;
  std::mutex mu;
  {
    WriterSettings settings;
    settings.folder = folder;
    settings.segmentBytes = 4096;
    SessionWriter writer(settings, {});
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 200; ++i) {
          const std::string batch(static_cast<std::size_t>(i % 50), static_cast<char>('a' + t));
          const std::uint64_t n = writer.Append(batch + std::to_string(i));
          std::lock_guard lock(mu);
          sent[n] = batch + std::to_string(i);
        }
      });
    }
    for (std::thread& t : threads) t.join();
    writer.Sync();
    EXPECT_EQ(writer.Synced(), 800u);
  }
  std::vector<std::string> skipped;
  EXPECT_EQ(storedIn(folder, &skipped), sent);
  EXPECT_TRUE(skipped.empty());
  EXPECT_GT(std::distance(std::filesystem::directory_iterator(folder),
                          std::filesystem::directory_iterator()),
            10);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((folder + "/" + SegmentName(1)).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// After a crash the file ends in half a frame: the next run cuts it off,
// numbers on from the last sound batch, and the session reads back whole.
TEST(SessionWriter, GoesOnAfterACrashLeftHalfAFrame) {
  testing::TempDir dir;
  const std::string folder = (dir.Path() / "s").string();
  WriterSettings settings;
  settings.folder = folder;
  {
    SessionWriter writer(settings, {});
    writer.Append("one");
    writer.Append("two");
  }
  const std::string last = folder + "/" + SegmentName(1);
  {
    std::string half;
    AppendFrame(half, 3, "three, never finished");
    std::FILE* f = std::fopen(last.c_str(), "ab");
    std::fwrite(half.data(), 1, half.size() - 5, f);
    std::fclose(f);
  }
  std::vector<std::string> skipped;
  EXPECT_EQ(storedIn(folder, &skipped).size(), 2u);
  EXPECT_EQ(skipped,
            (std::vector<std::string>{"seg-000001.lxs: batch 3 cut short (51 bytes skipped)"}));
  {
    SessionWriter writer(settings, {});
    EXPECT_EQ(writer.Append("three"), 3u);
  }
  EXPECT_EQ(storedIn(folder, &skipped),
            (std::map<std::uint64_t, std::string>{{1, "one"}, {2, "two"}, {3, "three"}}));
  EXPECT_TRUE(skipped.empty());
}

// A write that fails (here the process's file size limit, as a full disk
// would) pauses storing with a notice; batches go on being taken; once
// writes succeed again storing resumes and says how many were not stored.
TEST(SessionWriter, AFailingDiskPausesStoringAndItResumes) {
  testing::TempDir dir;
  const std::string folder = (dir.Path() / "s").string();
  std::mutex mu;
  std::vector<WriterNotice> notices;
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ::getrlimit(RLIMIT_FSIZE, &before);
  {
    WriterSettings settings;
    settings.folder = folder;
    settings.retryInterval = std::chrono::milliseconds(0);
    SessionWriter writer(settings, [&](const WriterNotice& n) {
      std::lock_guard lock(mu);
      notices.push_back(n);
    });
    writer.Append(std::string(1000, 'a'));
    writer.Sync();
    rlimit small = before;
    small.rlim_cur = 2048;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    for (int i = 0; i < 3; ++i) {
      writer.Append(std::string(3000, 'b'));
      writer.Sync();
    }
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
    writer.Append("after");
    writer.Sync();
  }
  ::setrlimit(RLIMIT_FSIZE, &before);
  std::signal(SIGXFSZ, SIG_DFL);
  std::lock_guard lock(mu);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_TRUE(notices[0].paused);
  EXPECT_NE(notices[0].why.find("File too large"), std::string::npos) << notices[0].why;
  EXPECT_FALSE(notices[1].paused);
  EXPECT_EQ(notices[1].unstored, 3u);
  const auto stored = storedIn(folder);
  EXPECT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored.at(1), std::string(1000, 'a'));
  EXPECT_EQ(stored.at(5), "after");
}

}  // namespace
}  // namespace lumaxo::store
