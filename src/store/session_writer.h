// Writes a session's batches to its segment files (segment.h) on a thread of
// its own, so that the disk never holds up the threads that receive: they
// hand over a copy and go on. What is written is synced at least once a
// second, so a crash loses at most the last second.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "store/session_index.h"
#include "store/session_reader.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace lumaxo::store {

struct WriterSettings {
  // The session's folder; made (0700) when missing.
  std::string folder;
  // A segment file is closed and the next begun once it holds this much.
  std::uint64_t segmentBytes = 256u << 20;
  std::chrono::milliseconds syncInterval{1000};
  // Batches waiting for the disk at most, in bytes; beyond it Append waits,
  // which only a disk far slower than the network ever makes happen.
  std::size_t queueBytes = 256u << 20;
  // While storing is paused (a full disk, a write error), how often it tries
  // again.
  std::chrono::milliseconds retryInterval{1000};
};

// A session that begins with batches already in its folder, in segment
// files it shares with another session (an opened session's are links to
// its files): they are read where `batches` says, and never written to.
struct Continued {
  std::vector<StoredBatch> batches;  // numbers ascending; gaps are batches lost
  std::uint64_t lastNumber = 0;      // numbering goes on after it
};

// What the writer tells its owner, from its own thread: storing paused (and
// why) or resumed.
struct WriterNotice {
  bool paused = false;
  std::string why;
  // Batches that could not be stored since the pause began.
  std::uint64_t unstored = 0;
};

// Segment files are named by their order: seg-000001.lxs, seg-000002.lxs...
std::string SegmentName(std::uint32_t index);

class SessionWriter {
 public:
  // Continues the session in `settings.folder` after its last sound batch
  // (a file cut by a crash is cut back to its sound end first; a file that
  // has other links is another session's too, and a new one is begun).
  // Beside the segments it keeps the session's index (session_index.h).
  SessionWriter(WriterSettings settings, std::function<void(const WriterNotice&)> onNotice);
  // Goes on after `continued`'s batches, which Read finds where they are,
  // in a segment file of its own.
  SessionWriter(WriterSettings settings, std::function<void(const WriterNotice&)> onNotice,
                const Continued& continued);
  SessionWriter(const SessionWriter&) = delete;
  SessionWriter& operator=(const SessionWriter&) = delete;
  // Writes and syncs what is queued, then ends the thread.
  ~SessionWriter();

  // Queues a copy of `batch` under the next batch number, which it returns.
  // Callable from any thread; numbers follow the order of the calls.
  std::uint64_t Append(std::string_view batch);
  // Returns once every batch appended before the call is written and synced,
  // or could not be (storing paused).
  void Sync();
  // The number the last batch written and synced has.
  std::uint64_t Synced() const;
  // The batch numbered `number`, one this writer took (Append): from the
  // queue while it waits there, else from its segment file, looked up in
  // the writer's index of what it wrote (a write under way is waited for).
  // Fails for a number it never took, a batch that could not be written
  // (storing paused) and one that no longer reads back sound.
  Result<std::string> Read(std::uint64_t number);

 private:
  struct Queued {
    std::uint64_t number;
    std::string bytes;
  };

  // Where a written batch is: 16 bytes a batch, so a session of 100 million
  // records (about 200,000 batches) indexes in a few MB. Segment 0: not
  // written.
  struct Place {
    std::uint32_t segment = 0;
    std::uint32_t bytes = 0;
    std::uint64_t offset = 0;  // of the batch's first byte
  };

  void run();
  // Writes `frames` (whole frames of batches up to `lastNumber`) to the
  // current segment, the first at `at`; false when storing must pause.
  bool write(const std::string& frames, std::uint64_t lastNumber, std::uint64_t& at);
  // Notes where taken[from, to), written from `at` on in the current
  // segment, are.
  void index(const std::deque<Queued>& taken, std::size_t from, std::size_t to, std::uint64_t at);
  bool openSegment(std::uint32_t index);
  bool syncNow();
  void pause(std::string why, std::uint64_t lost);
  void resume();
  void resumeExisting();
  void start();
  // Appends the entries of taken[from, to), written from `at` on in the
  // current segment, to the index; a failure is logged, once a run.
  void indexEntries(const std::deque<Queued>& taken, std::size_t from, std::size_t to,
                    std::uint64_t at);

  const WriterSettings settings_;
  const std::function<void(const WriterNotice&)> onNotice_;

  mutable std::mutex mu_;
  std::condition_variable queuedChanged_;
  std::condition_variable writtenChanged_;
  std::deque<Queued> queue_;
  std::size_t queuedBytes_ = 0;
  std::uint64_t nextNumber_ = 1;
  std::uint64_t synced_ = 0;   // the last batch number written and synced
  std::uint64_t settled_ = 0;  // the last batch number written, synced or given up
  std::uint64_t syncWanted_ = 0;
  bool stopping_ = false;
  // The first number this writer gives, and where each batch from it on
  // went; the last number whose write was tried (written or given up).
  std::uint64_t firstNumber_ = 1;
  std::vector<Place> places_;
  std::uint64_t tried_ = 0;

  // The writer thread's own.
  util::UniqueFd segment_;
  std::uint32_t segmentIndex_ = 0;
  std::uint64_t segmentSize_ = 0;
  std::uint64_t written_ = 0;  // the last batch number written, maybe not synced
  bool dirty_ = false;
  std::chrono::steady_clock::time_point lastSync_;
  bool paused_ = false;
  std::uint64_t unstored_ = 0;
  std::string pauseWhy_;
  // The index lags the segments: synced with them, its failures only
  // logged (LoadIndex reads from the segments what it lacks).
  IndexWriter index_;
  bool indexOpen_ = false;
  bool indexDirty_ = false;
  bool indexFailing_ = false;

  std::thread thread_;
};

}  // namespace lumaxo::store
