// The index the session writer keeps beside its segments, and a stored
// session opened as the start of a new one through links to its files: the
// new session reads every opened batch by its number, writes its own file,
// and the stored session's files stay byte for byte as they were.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "store/segment.h"
#include "store/session_history.h"
#include "store/session_index.h"
#include "store/session_open.h"
#include "store/session_reader.h"
#include "store/session_writer.h"
#include "temp_dir.h"
#include "transfer/shared_batch.h"

namespace lumaxo::store {
namespace {

namespace fs = std::filesystem;

// Byte batches as the program packs them, of 1 to 40 records of 3 jobs.
std::vector<std::string> packedBatches(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  transfer::SharedBatchWriter writer;
  std::vector<std::string> out;
  for (std::size_t n = 0; n < count; ++n) {
    writer.Begin();
    for (std::size_t r = 0, records = 1 + rng() % 40; r < records; ++r) {
      writer.Add("job-" + std::to_string(rng() % 3), rng() % 4 == 0 ? "Error" : "Info", "svc",
                 "2026-12-16 10:00:0" + std::to_string(r % 10), "f",
                 std::string(rng() % 120, static_cast<char>('a' + n % 26)));
    }
    const Result<std::span<const unsigned char>> packed =
        writer.Pack("tcp:127.0.0.1:4100#" + std::to_string(seed), n % 5 == 3);
    EXPECT_TRUE(packed.ok()) << packed.error;
    out.emplace_back(reinterpret_cast<const char*>(packed.value.data()), packed.value.size());
  }
  return out;
}

std::span<const unsigned char> bytesOf(const std::string& s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

// Every file of a folder with its bytes.
std::map<std::string, std::string> filesOf(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const fs::directory_entry& e : fs::directory_iterator(folder)) {
    out[e.path().filename().string()] = testing::ReadFile(e.path());
  }
  return out;
}

struct stat statOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

// The index a folder's file holds is the one its segments alone give.
void expectIndexMatchesSegments(const std::string& folder) {
  const Result<SessionIndex> read = ReadIndex(folder);
  ASSERT_TRUE(read.ok()) << read.error;
  const Result<SessionIndex> rebuilt = RebuildIndex(folder);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error;
  EXPECT_EQ(read.value.entries, rebuilt.value.entries);
  EXPECT_TRUE(read.value.skipped.empty()) << read.value.skipped.front();
  const Result<SessionIndex> loaded = LoadIndex(folder);
  ASSERT_TRUE(loaded.ok()) << loaded.error;
  EXPECT_EQ(loaded.value.rebuilt, 0u) << "the index lacked entries";
}

WriterSettings smallSegments(const std::string& folder) {
  WriterSettings settings;
  settings.folder = folder;
  settings.segmentBytes = 16u << 10;  // several files
  return settings;
}

// Every batch the writer stores is in the index where it is, summarized;
// one the page would refuse is stored but not indexed, as a rebuild from
// the segments leaves it out too.
TEST(SessionWriter, KeepsAnIndexOfWhatItWrote) {
  testing::TempDir dir;
  const std::string folder = (dir.Path() / "s").string();
  const std::vector<std::string> batches = packedBatches(120, 1);
  {
    SessionWriter writer(smallSegments(folder), {});
    for (std::size_t i = 0; i < batches.size(); ++i) {
      writer.Append(batches[i]);
      if (i == 60) writer.Append("no batch the page reads");
      if (i % 25 == 0) writer.Sync();
    }
  }
  ASSERT_GT(RebuildIndex(folder).value.entries.size(), 100u);
  ASSERT_TRUE(fs::exists(fs::path(folder) / SegmentName(3)));
  expectIndexMatchesSegments(folder);
  EXPECT_EQ(ReadIndex(folder).value.entries.size(), batches.size());
}

// A crash leaves half a frame in the segment and an index that lags behind
// it, cut inside an entry: the next writer cuts both back, fills in the
// entries the index lacked, and goes on, so the index is whole again.
TEST(SessionWriter, IndexIsWholeAgainAfterACrash) {
  testing::TempDir dir;
  const std::string folder = (dir.Path() / "s").string();
  const std::vector<std::string> batches = packedBatches(80, 2);
  {
    SessionWriter writer(smallSegments(folder), {});
    for (std::size_t i = 0; i < 50; ++i) writer.Append(batches[i]);
  }
  const fs::path index = fs::path(folder) / kIndexFileName;
  const Result<SessionIndex> before = ReadIndex(folder);
  ASSERT_TRUE(before.ok()) << before.error;
  // The last six entries never reached the disk, the one before half.
  const IndexEntry& cut = before.value.entries[43];
  std::string bytes = testing::ReadFile(index);
  const std::size_t at = bytes.find(cut.summary);
  ASSERT_NE(at, std::string::npos);
  fs::resize_file(index, at + cut.summary.size() / 2);
  std::uint32_t last = 1;
  while (fs::exists(fs::path(folder) / SegmentName(last + 1))) ++last;
  {
    std::string half;
    AppendFrame(half, 51, batches[50]);
    std::FILE* f = std::fopen((fs::path(folder) / SegmentName(last)).c_str(), "ab");
    std::fwrite(half.data(), 1, half.size() / 2, f);
    std::fclose(f);
  }
  {
    SessionWriter writer(smallSegments(folder), {});
    for (std::size_t i = 50; i < batches.size(); ++i) {
      EXPECT_EQ(writer.Append(batches[i]), i + 1);
    }
  }
  expectIndexMatchesSegments(folder);
  const Result<SessionIndex> after = ReadIndex(folder);
  ASSERT_EQ(after.value.entries.size(), batches.size());
  for (const IndexEntry& e : after.value.entries) {
    const Result<std::string> batch = ReadStoredBatch(folder, e.batch);
    ASSERT_TRUE(batch.ok()) << batch.error;
    EXPECT_EQ(batch.value, batches[e.Number() - 1]) << e.Number();
  }
}

// A stored session as a crash may leave it: several segment files, the last
// with a torn tail, and one batch damaged after it was indexed.
struct Stored {
  testing::TempDir dir;
  std::string folder = (dir.Path() / "stored").string();
  std::string next = (dir.Path() / "next").string();
  std::vector<std::string> batches = packedBatches(90, 3);
  std::uint32_t segments = 1;
  static constexpr std::uint64_t kDamaged = 40;

  Stored() {
    {
      SessionWriter writer(smallSegments(folder), {});
      for (const std::string& b : batches) writer.Append(b);
    }
    while (fs::exists(fs::path(folder) / SegmentName(segments + 1))) ++segments;
    std::string half;
    AppendFrame(half, batches.size() + 1, "a batch the crash cut in two, padded out");
    std::FILE* f = std::fopen(Segment(segments).c_str(), "ab");
    std::fwrite(half.data(), 1, half.size() - 9, f);
    std::fclose(f);
    const IndexEntry damaged = ReadIndex(folder).value.entries[kDamaged - 1];
    std::FILE* g = std::fopen(Segment(damaged.batch.segment).c_str(), "r+b");
    std::fseek(g, static_cast<long>(damaged.batch.frame.offset + 20), SEEK_SET);
    std::fputc('#', g);
    std::fclose(g);
    fs::create_directory(next);
  }
  fs::path Segment(std::uint32_t index) const { return fs::path(folder) / SegmentName(index); }
};

// The new session begins with the stored one's batches, read by their
// numbers through links to its files; its own batches go to a file of its
// own numbered on; the stored session's files are unchanged, and both
// sessions' indexes agree with their segments.
TEST(OpenedSession, ReadsTheStoredBatchesAndWritesAFileOfItsOwn) {
  Stored s;
  const std::map<std::string, std::string> before = filesOf(s.folder);
  const Result<LinkedSession> linked = LinkSession(s.folder, s.next);
  ASSERT_TRUE(linked.ok()) << linked.error;
  EXPECT_TRUE(linked.value.copied.empty());
  EXPECT_EQ(linked.value.continued.lastNumber, s.batches.size());
  EXPECT_EQ(linked.value.entries, LoadIndex(s.folder).value.entries);
  EXPECT_EQ(linked.value.skipped.size(), 1u) << "the torn tail";
  for (std::uint32_t i = 1; i <= s.segments; ++i) {
    const struct stat a = statOf(s.Segment(i));
    const struct stat b = statOf(fs::path(s.next) / SegmentName(i));
    EXPECT_EQ(a.st_ino, b.st_ino) << "a link, not a copy: " << SegmentName(i);
  }
  EXPECT_NE(statOf(fs::path(s.folder) / kIndexFileName).st_ino,
            statOf(fs::path(s.next) / kIndexFileName).st_ino);

  int sessions = 0;
  SessionHistory history([&]() -> Result<std::string> { return Fail(std::to_string(++sessions)); },
                         {}, {}, {}, smallSegments({}));
  history.BeginNext(s.next, linked.value.continued, linked.value.records);
  history.StartAgain();
  EXPECT_EQ(history.Folder(), s.next);
  EXPECT_EQ(history.LastKept(), s.batches.size());
  for (std::uint64_t n = 1; n <= s.batches.size(); ++n) {
    const Result<events::KeptCopy> copy = history.Read(n);
    if (n == Stored::kDamaged) {
      EXPECT_FALSE(copy.ok()) << "a damaged batch is found out when read";
      continue;
    }
    ASSERT_TRUE(copy.ok()) << n << ": " << copy.error;
    EXPECT_EQ(copy.value.bytes, s.batches[n - 1]) << n;
  }
  const std::vector<std::string> more = packedBatches(30, 4);
  for (std::size_t i = 0; i < more.size(); ++i) {
    const events::Kept kept = history.Keep(bytesOf(more[i]));
    EXPECT_EQ(kept.number, s.batches.size() + 1 + i);
    EXPECT_TRUE(kept.stored);
  }
  history.Sync();
  for (std::size_t i = 0; i < more.size(); ++i) {
    const Result<events::KeptCopy> copy = history.Read(s.batches.size() + 1 + i);
    ASSERT_TRUE(copy.ok()) << copy.error;
    EXPECT_EQ(copy.value.bytes, more[i]);
  }
  history.StartAgain();
  EXPECT_EQ(sessions, 0) << "no session of its own was begun";

  EXPECT_EQ(filesOf(s.folder), before);
  const fs::path own = fs::path(s.next) / SegmentName(s.segments + 1);
  ASSERT_TRUE(fs::exists(own));
  EXPECT_EQ(statOf(own).st_nlink, 1u);
  // The new session's index: the stored one's entries, then its own.
  const Result<SessionIndex> index = ReadIndex(s.next);
  ASSERT_TRUE(index.ok()) << index.error;
  std::vector<IndexEntry> expected = linked.value.entries;
  const Result<SessionIndex> rebuilt = RebuildIndex(s.next);
  for (const IndexEntry& e : rebuilt.value.entries) {
    if (e.Number() > s.batches.size()) expected.push_back(e);
  }
  EXPECT_EQ(index.value.entries, expected);
  EXPECT_EQ(expected.size(), s.batches.size() + more.size());

  // The stored session deleted: the new one still has every batch.
  fs::remove_all(s.folder);
  const Result<SessionIndex> alone = LoadIndex(s.next);
  ASSERT_TRUE(alone.ok()) << alone.error;
  EXPECT_EQ(alone.value.entries, expected);
}

// A writer that finds links to another session's files in its folder (the
// program ended while an opened session had no batch of its own yet) neither
// cuts the torn tail of the last nor appends to it.
TEST(OpenedSession, AWriterNeverWritesToAFileItShares) {
  Stored s;
  const std::map<std::string, std::string> before = filesOf(s.folder);
  ASSERT_TRUE(LinkSession(s.folder, s.next).ok());
  {
    SessionWriter writer(smallSegments(s.next), {});
    EXPECT_EQ(writer.Append(packedBatches(1, 5)[0]), s.batches.size() + 1);
  }
  EXPECT_EQ(filesOf(s.folder), before);
  EXPECT_TRUE(fs::exists(fs::path(s.next) / SegmentName(s.segments + 1)));
}

// Where a file cannot be linked (another file system, too many links) it is
// copied: the new session reads the same batches, and what it writes never
// reaches the stored session.
TEST(OpenedSession, CopiesAFileItCannotLink) {
  Stored s;
  ASSERT_GE(s.segments, 3u);
  const std::map<std::string, std::string> before = filesOf(s.folder);
  std::set<std::string> refused = {SegmentName(1), SegmentName(s.segments)};
  const Result<LinkedSession> linked =
      LinkSession(s.folder, s.next, [&](const char* from, const char* to) {
        if (refused.contains(fs::path(from).filename().string())) {
          errno = EXDEV;
          return -1;
        }
        return ::link(from, to);
      });
  ASSERT_TRUE(linked.ok()) << linked.error;
  EXPECT_EQ(linked.value.copied,
            (std::vector<std::string>{SegmentName(1), SegmentName(s.segments)}));
  for (std::uint32_t i = 1; i <= s.segments; ++i) {
    const fs::path copy = fs::path(s.next) / SegmentName(i);
    EXPECT_EQ(testing::ReadFile(copy), before.at(SegmentName(i)));
    EXPECT_EQ(statOf(copy).st_ino == statOf(s.Segment(i)).st_ino, !refused.contains(SegmentName(i)))
        << SegmentName(i);
    EXPECT_EQ(statOf(copy).st_mode & 0777, 0600u);
  }
  SessionWriter writer(smallSegments(s.next), {}, linked.value.continued);
  for (std::uint64_t n : {1u, 2u, 90u, 61u}) {
    const Result<std::string> batch = writer.Read(n);
    ASSERT_TRUE(batch.ok()) << batch.error;
    EXPECT_EQ(batch.value, s.batches[n - 1]);
  }
  EXPECT_EQ(writer.Append(packedBatches(1, 6)[0]), 91u);
  writer.Sync();
  EXPECT_EQ(filesOf(s.folder), before);
}

}  // namespace
}  // namespace lumaxo::store
