// The session store's segment files: every sound batch comes back from a
// file cut anywhere or damaged anywhere, and nothing else does; the current
// session's batches come back by number.
// The list of sessions: the folders are the truth, the database their
// small state, and nothing outside a session folder is ever deleted.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "store/segment.h"
#include "store/session_history.h"
#include "store/session_reader.h"
#include "store/session_writer.h"
#include "store/sessions.h"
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

// A batch is read back by its number wherever it is: in the writer's queue
// (here while the writer's thread is held in its notice of a failed write),
// on its way to the disk (the read waits), or in any segment file. One that
// could not be written is missing, not made up.
TEST(SessionWriter, ReadsABatchBackByNumberWhereverItIs) {
  testing::TempDir dir;
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit before{};
  ::getrlimit(RLIMIT_FSIZE, &before);
  std::mutex mu;
  std::condition_variable changed;
  bool inNotice = false, released = false;
  WriterSettings settings;
  settings.folder = (dir.Path() / "s").string();
  settings.segmentBytes = 4096;  // many files
  settings.retryInterval = std::chrono::milliseconds(0);
  SessionWriter writer(settings, [&](const WriterNotice& n) {
    if (!n.paused) return;
    std::unique_lock lock(mu);
    inNotice = true;
    changed.notify_all();
    changed.wait(lock, [&] { return released; });
  });
  std::map<std::uint64_t, std::string> sent;
  for (int i = 0; i < 300; ++i) {
    const std::string batch(static_cast<std::size_t>(i * 7 % 500), static_cast<char>('a' + i % 26));
    const std::uint64_t n = writer.Append(batch);
    sent[n] = batch;
    // At once: mostly still queued or being written.
    const Result<std::string> back = writer.Read(n);
    ASSERT_TRUE(back.ok()) << n << ": " << back.error;
    EXPECT_EQ(back.value, batch) << n;
  }
  writer.Sync();
  for (std::uint64_t n : {299u, 1u, 150u, 2u, 300u, 77u}) {
    const Result<std::string> back = writer.Read(n);
    ASSERT_TRUE(back.ok()) << n << ": " << back.error;
    EXPECT_EQ(back.value, sent[n]) << n;
  }

  // The disk fails under the next batch; the writer's thread then stops in
  // its notice, and what is appended meanwhile waits in the queue.
  rlimit small = before;
  small.rlim_cur = 1;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  EXPECT_EQ(writer.Append(std::string(5000, 'x')), 301u);
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(changed.wait_for(lock, std::chrono::seconds(30), [&] { return inNotice; }));
  }
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  EXPECT_EQ(writer.Append("queued"), 302u);
  EXPECT_EQ(writer.Append("queued too"), 303u);
  for (const auto& [n, batch] :
       {std::pair<std::uint64_t, std::string>{303, "queued too"}, {302, "queued"}}) {
    const Result<std::string> queued = writer.Read(n);
    ASSERT_TRUE(queued.ok()) << queued.error;
    EXPECT_EQ(queued.value, batch);
  }
  auto failed = std::async(std::launch::async, [&] { return writer.Read(301); });
  {
    std::lock_guard lock(mu);
    released = true;
  }
  changed.notify_all();
  const Result<std::string> lost = failed.get();
  EXPECT_FALSE(lost.ok());
  EXPECT_NE(lost.error.find("batch 301 could not be stored"), std::string::npos) << lost.error;
  // Storing resumed with the queued batch.
  writer.Sync();
  const Result<std::string> stored = writer.Read(302);
  ASSERT_TRUE(stored.ok()) << stored.error;
  EXPECT_EQ(stored.value, "queued");
  EXPECT_EQ(storedIn(settings.folder).count(302), 1u);
  for (std::uint64_t n : {0u, 304u}) {
    EXPECT_FALSE(writer.Read(n).ok()) << n;
  }
  std::signal(SIGXFSZ, SIG_DFL);
}

// The current session through the history: each batch kept is numbered
// from 1 and read back by that number, from the first session and, after
// StartAgain, only from the new one; a session that could not be started
// still numbers its batches, and has none to give back.
TEST(SessionHistory, ReadsTheCurrentSessionsBatchesByNumber) {
  testing::TempDir dir;
  int sessions = 0;
  bool fail = false;
  SessionHistory history(
      [&]() -> Result<std::string> {
        if (fail) return Fail("no room");
        return Ok((dir.Path() / ("session-" + std::to_string(++sessions))).string());
      },
      {}, {}, {}, WriterSettings{.folder = {}, .segmentBytes = 2048});
  auto keep = [&](const std::string& batch) {
    return history.Keep(
        std::span(reinterpret_cast<const unsigned char*>(batch.data()), batch.size()));
  };
  auto read = [&](std::uint64_t n) {
    const Result<events::KeptCopy> copy = history.Read(n);
    return copy.ok() ? copy.value.bytes : "missing: " + copy.error;
  };
  std::vector<std::string> first;
  for (int i = 0; i < 100; ++i) {
    first.push_back("first " + std::to_string(i) + std::string(static_cast<std::size_t>(i), '.'));
    const events::Kept kept = keep(first.back());
    EXPECT_EQ(kept.number, static_cast<std::uint64_t>(i + 1));
    EXPECT_TRUE(kept.stored);
  }
  const std::uint64_t firstSession = history.Session();
  for (std::uint64_t n : {100u, 1u, 57u, 2u}) EXPECT_EQ(read(n), first[n - 1]) << n;
  EXPECT_EQ(history.Read(57).value.session, firstSession);
  EXPECT_NE(read(101).find("not one of this session's"), std::string::npos);

  history.StartAgain();
  EXPECT_NE(history.Session(), firstSession);
  EXPECT_NE(read(1).find("missing"), std::string::npos) << "a batch of the ended session";
  EXPECT_EQ(keep("second 1").number, 1u);
  EXPECT_EQ(keep("second 2").number, 2u);
  EXPECT_EQ(read(1), "second 1");
  EXPECT_EQ(read(2), "second 2");
  EXPECT_EQ(history.Read(2).value.session, history.Session());
  EXPECT_NE(read(3).find("missing"), std::string::npos);
  std::vector<std::string> replayed;
  EXPECT_EQ(history.Replay(1, 3,
                           [&](std::uint64_t, std::string_view b) {
                             replayed.emplace_back(b);
                             return true;
                           }),
            1u);
  EXPECT_EQ(replayed, (std::vector<std::string>{"second 1", "second 2"}));

  fail = true;
  history.StartAgain();
  const events::Kept unstored = keep("third 1");
  EXPECT_EQ(unstored.number, 1u);
  EXPECT_FALSE(unstored.stored);
  EXPECT_NE(read(1).find("was not stored"), std::string::npos) << read(1);
}

// --- The list of sessions and their small state.

namespace fs = std::filesystem;

// 2026-12-16 09:41:02.123 UTC.
constexpr std::int64_t kDecember16 = 1797414062123;

mode_t modeOf(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

Sessions openSessions(const fs::path& root) {
  Result<Sessions> opened = Sessions::Open(root.string());
  EXPECT_TRUE(opened.ok()) << opened.error;
  return std::move(opened.value);
}

std::vector<SessionInfo> listOf(Sessions& sessions) {
  Result<std::vector<SessionInfo>> listed = sessions.List();
  EXPECT_TRUE(listed.ok()) << listed.error;
  return listed.value;
}

std::vector<std::string> idsOf(const std::vector<SessionInfo>& list) {
  std::vector<std::string> ids;
  for (const SessionInfo& s : list) ids.push_back(s.id);
  return ids;
}

SessionInfo started(Sessions& sessions, std::int64_t nowMs, std::size_t fileBytes = 0) {
  Result<SessionInfo> info = sessions.Start(nowMs);
  EXPECT_TRUE(info.ok()) << info.error;
  if (fileBytes > 0) {
    std::ofstream(fs::path(info.value.folder) / SegmentName(1), std::ios::binary)
        << std::string(fileBytes, 'x');
  }
  return info.value;
}

TEST(Sessions, StartCountFinishAndListRoundTrip) {
  testing::TempDir dir;
  const fs::path root = dir.Path() / "state" / "lumaxo" / "sessions";
  const std::string pid = std::to_string(::getpid());
  {
    Sessions sessions = openSessions(root);
    const SessionInfo first = started(sessions, kDecember16, 1000);
    EXPECT_EQ(first.id, "20261216-094102-" + pid);
    EXPECT_EQ(first.folder, (root / first.id).string());
    EXPECT_EQ(first.started, kDecember16);
    EXPECT_TRUE(fs::is_directory(first.folder));

    ASSERT_TRUE(sessions.Count(first.id, 5, 1000).ok());
    EXPECT_EQ(listOf(sessions),
              (std::vector<SessionInfo>{{first.id, first.folder, "", kDecember16, 0, 5, 1000}}));

    // A second session in the same second of the same process.
    const SessionInfo second = started(sessions, kDecember16 + 500, 24);
    EXPECT_EQ(second.id, first.id + "-2");
    ASSERT_TRUE(sessions.Finish(first.id, kDecember16 + 400, 7, 1000).ok());
    ASSERT_TRUE(sessions.Count(second.id, 1, 24).ok());

    EXPECT_FALSE(sessions.Count("20260101-000000-1", 1, 1).ok());
    EXPECT_FALSE(sessions.Finish("20260101-000000-1", 1, 1, 1).ok());
  }
  // Everything above is in the database, read back by a new opening.
  Sessions again = openSessions(root);
  const std::string firstId = "20261216-094102-" + pid;
  const std::vector<SessionInfo> want = {
      {firstId + "-2", (root / (firstId + "-2")).string(), "", kDecember16 + 500, 0, 1, 24},
      {firstId, (root / firstId).string(), "", kDecember16, kDecember16 + 400, 7, 1000},
  };
  EXPECT_EQ(listOf(again), want);
}

TEST(Sessions, StateIsKeptPerSessionAndGoesWithIt) {
  testing::TempDir dir;
  Sessions sessions = openSessions(dir.Path());
  const SessionInfo a = started(sessions, kDecember16);
  const SessionInfo b = started(sessions, kDecember16 + 1000);
  ASSERT_TRUE(sessions.SetState(a.id, "filter", "level:error").ok());
  ASSERT_TRUE(
      sessions.SetState(a.id, "filter", "level:warn 'quoted' \"x\"; DROP TABLE state").ok());
  ASSERT_TRUE(sessions.SetState(b.id, "filter", "other").ok());
  EXPECT_EQ(sessions.GetState(a.id, "filter").value, "level:warn 'quoted' \"x\"; DROP TABLE state");
  EXPECT_EQ(sessions.GetState(b.id, "filter").value, "other");
  EXPECT_EQ(sessions.GetState(a.id, "marks").value, "");
  EXPECT_NE(sessions.SetState("20260101-000000-1", "filter", "x").error.find("no session"),
            std::string::npos);

  // A deleted session's state goes with it: a folder later made under the
  // same name starts with none.
  ASSERT_TRUE(sessions.Delete(a.id, b.id).ok());
  fs::create_directory(a.folder);
  EXPECT_EQ(listOf(sessions).size(), 2u);
  EXPECT_EQ(sessions.GetState(a.id, "filter").value, "");
}

TEST(Sessions, FoldersAndDatabaseArePrivateWhateverTheUmask) {
  testing::TempDir dir;
  // Nothing may rest on a umask that already keeps others out.
  struct UmaskZero {
    mode_t old = ::umask(0);
    ~UmaskZero() { ::umask(old); }
  } umaskZero;
  const fs::path made = dir.Path() / "made" / "sessions";
  const fs::path existing = dir.Path() / "existing";
  fs::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  {
    Sessions sessions = openSessions(made);
    const SessionInfo s = started(sessions, kDecember16);
    ASSERT_TRUE(sessions.Count(s.id, 1, 1).ok());
    EXPECT_EQ(modeOf(made.parent_path()), 0700u);
    EXPECT_EQ(modeOf(made), 0700u);
    EXPECT_EQ(modeOf(s.folder), 0700u);
    EXPECT_EQ(modeOf(made / "sessions.db"), 0600u);
    EXPECT_EQ(modeOf(made / "sessions.db-wal"), 0600u);
    Sessions other = openSessions(existing);
    EXPECT_EQ(modeOf(existing), 0700u);
  }
}

TEST(Sessions, PruneDeletesOldestFirstAndKeepsTheCurrent) {
  testing::TempDir dir;
  Sessions sessions = openSessions(dir.Path());
  std::vector<SessionInfo> s;
  for (int i = 0; i < 4; ++i) {
    s.push_back(
        started(sessions, kDecember16 + i * 1000, 1000 * (static_cast<std::size_t>(i) + 1)));
  }
  // 10,000 bytes: s[0] is current by the argument, s[3] as Start's own.
  Result<std::vector<std::string>> removed = sessions.Prune(4500, s[0].id);
  ASSERT_TRUE(removed.ok()) << removed.error;
  EXPECT_EQ(removed.value, (std::vector<std::string>{s[1].id, s[2].id}));
  EXPECT_FALSE(fs::exists(s[1].folder));
  EXPECT_FALSE(fs::exists(s[2].folder));

  ASSERT_TRUE(sessions.Finish(s[3].id, kDecember16 + 9000, 1, 4000).ok());
  removed = sessions.Prune(4500, s[0].id);
  EXPECT_EQ(removed.value, std::vector<std::string>{s[3].id});
  EXPECT_EQ(idsOf(listOf(sessions)), std::vector<std::string>{s[0].id});

  // Within the cap: nothing goes.
  EXPECT_TRUE(sessions.Prune(1000, "").value.empty());
  EXPECT_EQ(sessions.Prune(0, "").value, std::vector<std::string>{s[0].id});
}

// An opened session links the stored one's segment files: the store takes
// their bytes once, and deleting one of the two frees nothing of them.
TEST(Sessions, PruneCountsAFileLinkedIntoTwoSessionsOnce) {
  testing::TempDir dir;
  Sessions sessions = openSessions(dir.Path());
  const SessionInfo stored = started(sessions, kDecember16, 3000);
  const SessionInfo opened = started(sessions, kDecember16 + 1000);
  ASSERT_EQ(::link((fs::path(stored.folder) / SegmentName(1)).c_str(),
                   (fs::path(opened.folder) / SegmentName(1)).c_str()),
            0);
  std::ofstream(fs::path(opened.folder) / SegmentName(2), std::ios::binary)
      << std::string(500, 'y');
  const SessionInfo current = started(sessions, kDecember16 + 2000, 1000);
  // 4,500 bytes on disk, 7,500 by the sessions' own sizes.
  Result<std::vector<std::string>> removed = sessions.Prune(4500, current.id);
  ASSERT_TRUE(removed.ok()) << removed.error;
  EXPECT_TRUE(removed.value.empty());
  // Deleting the stored session frees none of the linked bytes: the opened
  // one goes too before the store is within 1,500.
  removed = sessions.Prune(1500, current.id);
  ASSERT_TRUE(removed.ok()) << removed.error;
  EXPECT_EQ(removed.value, (std::vector<std::string>{stored.id, opened.id}));
}

TEST(Sessions, DeleteRefusesWhatIsNotAStoppedSessionOfTheRoot) {
  testing::TempDir dir;
  const fs::path root = dir.Path() / "sessions";
  Sessions sessions = openSessions(root);
  const SessionInfo old = started(sessions, kDecember16, 10);
  const SessionInfo current = started(sessions, kDecember16 + 1000, 10);
  // Folders a path in an id would reach.
  fs::create_directories(dir.Path() / "x");
  fs::create_directories(root / "a" / "b");

  const struct {
    std::string id;
    std::string currentId;
    std::string error;
  } cases[] = {
      {current.id, "", "being recorded"},
      {old.id, old.id, "being recorded"},
      {"../x", "", "not a session"},
      {"a/b", "", "not a session"},
      {"", "", "not a session"},
      {"..", "", "not a session"},
      {old.id + "/..", "", "not a session"},
      {"20260101-000000-1", "", "no session"},
  };
  for (const auto& c : cases) {
    const Result<void> r = sessions.Delete(c.id, c.currentId);
    EXPECT_NE(r.error.find(c.error), std::string::npos) << c.id << ": " << r.error;
  }
  EXPECT_TRUE(fs::is_directory(dir.Path() / "x"));
  EXPECT_TRUE(fs::is_directory(root / "a" / "b"));
  EXPECT_EQ(idsOf(listOf(sessions)), (std::vector<std::string>{current.id, old.id}));

  ASSERT_TRUE(sessions.Delete(old.id).ok());
  EXPECT_FALSE(fs::exists(old.folder));
  EXPECT_EQ(idsOf(listOf(sessions)), std::vector<std::string>{current.id});
}

TEST(Sessions, TheFoldersAreListedWithoutTheDatabaseAndRowsWithoutFoldersDropped) {
  testing::TempDir dir;
  const fs::path root = dir.Path();
  SessionInfo a;
  SessionInfo b;
  SessionInfo gone;
  {
    Sessions sessions = openSessions(root);
    a = started(sessions, kDecember16, 300);
    b = started(sessions, kDecember16 + 61000, 700);
    gone = started(sessions, kDecember16 + 120000, 5);
    ASSERT_TRUE(sessions.Finish(a.id, kDecember16 + 1000, 3, 300).ok());
    ASSERT_TRUE(sessions.Finish(gone.id, kDecember16 + 121000, 1, 5).ok());
    fs::remove_all(gone.folder);
    EXPECT_EQ(idsOf(listOf(sessions)), (std::vector<std::string>{b.id, a.id}));
    EXPECT_NE(sessions.Count(gone.id, 1, 1).error.find("no session"), std::string::npos);
  }
  for (const char* file : {"sessions.db", "sessions.db-wal", "sessions.db-shm"}) {
    fs::remove(root / file);
  }
  fs::create_directory(root / "not-a-session");

  Sessions sessions = openSessions(root);
  // Started from the id, to the second; what else the database knew is gone.
  const std::vector<SessionInfo> want = {
      {b.id, b.folder, "", kDecember16 + 61000 - 123, 0, 0, 700},
      {a.id, a.folder, "", kDecember16 - 123, 0, 0, 300},
  };
  EXPECT_EQ(listOf(sessions), want);
  ASSERT_TRUE(sessions.Delete(a.id).ok());
  EXPECT_FALSE(fs::exists(a.folder));
  EXPECT_TRUE(fs::exists(root / "not-a-session"));
}

TEST(Sessions, OpenRefusesANewerSchemaAndWhatIsNoDatabase) {
  testing::TempDir dir;
  const fs::path newer = dir.Path() / "newer";
  ASSERT_TRUE(Sessions::Open(newer.string()).ok());
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((newer / "sessions.db").c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, "PRAGMA user_version = 2", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(db);
  }
  dir.Write("garbage/sessions.db", std::string(4096, 'g'));
  dir.Write("file", "a file where the root should be");

  const struct {
    fs::path root;
    std::string error;
  } cases[] = {
      {newer, "sessions.db has schema version 2, newer than this program's 1"},
      {dir.Path() / "garbage", "not a database"},
      {dir.Path() / "file", "is not a folder"},
      {"", "HOME is not set"},
  };
  for (const auto& c : cases) {
    Result<Sessions> opened = Sessions::Open(c.root.string());
    EXPECT_NE(opened.error.find(c.error), std::string::npos) << c.root << ": " << opened.error;
    EXPECT_FALSE(opened.value.List().ok());
  }
}

TEST(Sessions, RootFromTheEnvironment) {
  const struct {
    std::string xdgStateHome;
    std::string home;
    std::string root;
  } cases[] = {
      {"/x/state", "/home/kim", "/x/state/lumaxo/sessions"},
      {"state", "/home/kim", "/home/kim/.local/state/lumaxo/sessions"},
      {"", "/home/kim", "/home/kim/.local/state/lumaxo/sessions"},
      {"/x/state", "", "/x/state/lumaxo/sessions"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SessionsRootFor(c.xdgStateHome, c.home), c.root) << c.xdgStateHome << "|" << c.home;
  }
}

TEST(Sessions, CapIsATenthOfTheFreeSpaceUpTo10GiB) {
  constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
  EXPECT_EQ(StoreCapFor(0), 0u);
  EXPECT_EQ(StoreCapFor(50 * kGiB), 5 * kGiB);
  EXPECT_EQ(StoreCapFor(100 * kGiB), 10 * kGiB);
  EXPECT_EQ(StoreCapFor(4000 * kGiB), 10 * kGiB);
  // A root not made yet is measured on the file system it will be on.
  testing::TempDir dir;
  const std::uint64_t cap = DefaultStoreCap(dir.Path().string());
  EXPECT_GT(cap, 0u);
  EXPECT_NEAR(static_cast<double>(DefaultStoreCap((dir.Path() / "not" / "yet").string())),
              static_cast<double>(cap), static_cast<double>(kGiB) / 100);
}

TEST(Sessions, IdsAreFolderNamesOfOneForm) {
  for (const char* id : {"20261216-094102-12345", "20261216-094102-1-2", "00000000-000000-0"}) {
    EXPECT_TRUE(IsSessionId(id)) << id;
  }
  for (const char* id : {"", "..", "../x", "a/b", "20261216-094102-", "20261216-094102-12a",
                         "20261216-094102-1-", "x20261216-094102-1", "20261216-094102-1/..",
                         "2026121-094102-1", "20261216_094102-1", "20261216-094102-1-2-3"}) {
    EXPECT_FALSE(IsSessionId(id)) << id;
  }
}

}  // namespace
}  // namespace lumaxo::store
