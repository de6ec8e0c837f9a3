// A session's index: for every stored batch, where it is and its summary
// (batch_summary.h), so that a session of millions of records opens from one
// small file, without reading its segments, and the page reads a batch's
// body only when it needs one.
//
// The index is derived from the segment files, which stay the truth: it is
// written after them and synced less often, a crash may cut its tail, and
// bytes may change under it. LoadIndex makes up the difference from the
// segments, so nothing the segments hold is ever lost to the index.
//
// index.lxi, in the session's folder, little-endian:
//
//   header (16 bytes)
//    0   "LMXIDX\r\n"
//    8   version        u32, 1
//   12   reserved       u32, 0
//
//   then frames laid out as a segment's (segment.h), numbered as the batches
//   they describe, each holding one entry:
//    0   segment        u32: the segment file's index (SegmentName)
//    4   batch bytes    u32
//    8   offset         u64: of the batch's first byte in that file
//   16   summary        the rest: SummarizeBatch's JSON, which begins
//                       {"number":<the frame's number>,
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "store/session_reader.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace lumaxo::store {

inline constexpr std::string_view kIndexFileName = "index.lxi";
inline constexpr std::string_view kIndexMagic{"LMXIDX\r\n", 8};
inline constexpr std::uint32_t kIndexVersion = 1;
inline constexpr std::size_t kIndexHeaderBytes = 16;
// An entry's fields before its summary.
inline constexpr std::size_t kIndexEntryBytes = 16;

// One stored batch: where it is (ReadStoredBatch reads it from there) and
// its summary.
struct IndexEntry {
  StoredBatch batch;
  std::string summary;

  std::uint64_t Number() const { return batch.frame.batchNumber; }
  friend bool operator==(const IndexEntry& a, const IndexEntry& b) {
    return a.batch.segment == b.batch.segment && a.batch.frame == b.batch.frame &&
           a.summary == b.summary;
  }
};

struct SessionIndex {
  std::vector<IndexEntry> entries;  // numbers ascending
  // What was damaged and left out, one line each, as ScanSession says it:
  //   "index.lxi: batch 7 does not match its checksum (312 bytes skipped)"
  //   "index.lxi: batch 9 is not where the index says in seg-000001.lxs"
  std::vector<std::string> skipped;
  // Entries read from the segments rather than the index (LoadIndex,
  // RebuildIndex): when there are any, WriteIndex spares the next open the
  // work.
  std::uint64_t rebuilt = 0;
};

// The header an index file begins with.
std::string IndexHeader();
// Appends to `out` the frame of `entry`.
void AppendIndexFrame(std::string& out, const IndexEntry& entry);

// What the bytes of an index file hold.
struct IndexScan {
  // Why nothing could be read (not an index, another version), or empty.
  std::string error;
  SessionIndex index;
  // Where the sound part ends: a writer that goes on cuts the file here.
  std::uint64_t soundEnd = 0;
};
// Reads the entries of an index file's bytes. Never fails on damage: it
// keeps every sound entry and says what it skipped. (It takes the bytes to
// own: the scan works on them in place.)
IndexScan ScanIndex(std::string file);

// The entries of `folder`'s index file, as they are: not checked against the
// segments. Fails when there is no index, or none this program reads.
Result<SessionIndex> ReadIndex(const std::string& folder);

// The entries derived from the segment files alone (ScanSession, then each
// sound batch summarized): every batch that the page can read. Reads every
// segment; fails only when the folder cannot be read.
Result<SessionIndex> RebuildIndex(const std::string& folder);

// The session's entries as LoadIndex opens it: those of the index file whose
// frame headers are where it says in the segments (a batch the segments no
// longer hold is dropped), and every other sound batch of the segments, read
// from the stretches the index leaves uncovered: a missing, damaged, cut or
// foreign index costs reading what it fails to cover, nothing else. The
// result is RebuildIndex's, except that a batch whose body was damaged after
// it was indexed is kept here and found out when it is read (ReadStoredBatch
// checks its checksum). Fails only when the folder cannot be read.
Result<SessionIndex> LoadIndex(const std::string& folder);

// Replaces `folder`'s index file with one of `entries` (written beside it,
// synced, then renamed over it). Not while an IndexWriter has it open.
Result<void> WriteIndex(const std::string& folder, std::span<const IndexEntry> entries);

// Appends entries to a session's index file, as its batches are written.
// One thread at a time; nothing is synced until Sync.
class IndexWriter {
 public:
  // A writer that is not open: every call fails. Open makes a usable one.
  IndexWriter();
  // Opens `folder`'s index to go on after its last sound entry, or begins
  // one (0600). A tail cut by a crash is cut off, and so are the entries
  // numbered above `lastStored`, the last batch the segments hold (the
  // segment writer numbers on from there). An index this program cannot read
  // (another version, not an index) is begun anew: all it held is in the
  // segments.
  static Result<IndexWriter> Open(const std::string& folder, std::uint64_t lastStored = UINT64_MAX);

  IndexWriter(IndexWriter&&) noexcept;
  IndexWriter& operator=(IndexWriter&&) noexcept;
  ~IndexWriter();

  // Appends `entry`, whose number must be above Last().
  Result<void> Append(const IndexEntry& entry);
  // The same for the batch `bytes` stored at `batch`: summarized here.
  // Fails, appending nothing, for a batch the page would refuse.
  Result<void> AppendBatch(const StoredBatch& batch, std::span<const unsigned char> bytes);
  // Makes every entry appended so far durable.
  Result<void> Sync();
  // The number of the last entry in the file (0 for none).
  std::uint64_t Last() const { return last_; }

 private:
  std::string path_;
  util::UniqueFd fd_;
  std::uint64_t size_ = 0;
  std::uint64_t last_ = 0;
  std::string frame_;  // reused from entry to entry
};

}  // namespace lumaxo::store
