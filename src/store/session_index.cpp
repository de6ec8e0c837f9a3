/*
 * Writes, reads and reconciles a session's index file of per-batch entries, each a segment,
 * offset, length and summary. Entries are framed like segment frames, so reading reuses
 * ScanSegment after its header is swapped for a segment header. LoadIndex checks each indexed
 * frame header against its segment file and scans only the uncovered stretches. keepAscending then
 * keeps strictly ascending numbers. WriteIndex replaces the whole file by writing a temporary,
 * syncing and renaming it. IndexWriter opens an existing index, cuts its unsound or too-new tail,
 * and appends frames at a tracked end offset.
 */
#include "store/session_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <utility>

#include "store/batch_summary.h"
#include "store/detail/bytes.h"
#include "store/segment.h"
#include "store/session_reader.h"
#include "store/session_writer.h"
#include "util/crc32c.h"
#include "util/file.h"
#include "util/huge_pages.h"
#include "util/retry.h"

namespace lumaxo::store {
namespace {

namespace fs = std::filesystem;

std::string indexPath(const std::string& folder) {
  return folder + "/" + std::string(kIndexFileName);
}

std::string batchLine(std::string_view file, std::uint64_t number, std::string_view what) {
  return std::string(file) + ": batch " + std::to_string(number) + " " + std::string(what);
}

// Loops over short reads. A read of zero bytes before `to` is full means the file is shorter than
// asked, and that fails.
Result<void> readFully(int fd, std::uint64_t offset, std::span<char> to, const std::string& path) {
  std::size_t done = 0;
  while (done < to.size()) {
    const Result<std::size_t> n = util::ReadAt(fd, offset + done, to.subspan(done));
    if (!n.ok()) return Fail(n);
    if (n.value == 0) return Fail(path + " ends early");
    done += n.value;
  }
  return Ok();
}

// Whether a sound frame header at `at` in the open segment says what `e`
// does: the batch it indexes, of that length, whole in the file.
bool frameMatches(int fd, std::uint64_t fileBytes, const IndexEntry& e) {
  const Frame& f = e.batch.frame;
  // The body must leave room for a segment header and a frame header before it, start on an 8-byte
  // boundary, and end inside the file.
  if (f.offset < kSegmentHeaderBytes + kFrameHeaderBytes || f.offset % 8 != 0 ||
      f.offset + f.bytes > fileBytes) {
    return false;
  }
  char header[kFrameHeaderBytes];
  // The read error is dropped, so no path is needed. An unreadable header counts as no match.
  if (!readFully(fd, f.offset - kFrameHeaderBytes, header, {}).ok()) return false;
  const std::string_view h(header, sizeof header);
  // Frame header: magic at 0, batch number at 8, body length at 16, and at 24 the CRC-32C of the
  // first 24 bytes.
  return detail::U32At(h, 0) == kFrameMagic &&
         detail::U32At(h, 24) == util::Crc32c(h.substr(0, 24)) &&
         detail::U64At(h, 8) == f.batchNumber && detail::U32At(h, 16) == f.bytes;
}

// A batch LoadIndex keeps: from the index, or read from a segment.
struct Found {
  IndexEntry entry;
  // Marks entries taken from a segment scan, which keepAscending counts into
  // SessionIndex::rebuilt.
  bool rebuilt = false;
};

// The sound batches in [from, to) of a segment, summarized, into `found`;
// what was skipped there into `skipped`.
void scanStretch(int fd, std::uint32_t segment, std::uint64_t from, std::uint64_t to,
                 const std::string& path, std::vector<Found>& found,
                 std::vector<std::string>& skipped) {
  const std::string name = SegmentName(segment);
  // A segment's header in front, so the scan reads the stretch as a file.
  std::string bytes = SegmentHeader();
  const std::size_t header = bytes.size();
  // Up to a whole segment: fresh memory faulted in 4 KiB at a time would cost
  // more than the reading.
  util::ReserveLarge(bytes, header + (to - from));
  // The stretch is read after the prepended header, so ScanSegment's offsets are relative to this
  // buffer.
  bytes.resize(header + (to - from));
  if (Result<void> read = readFully(fd, from, std::span<char>(bytes).subspan(header), path);
      !read.ok()) {
    // An unreadable stretch is reported once. It contributes no batches, and the rest of the
    // segment still goes on.
    skipped.push_back(read.error);
    return;
  }
  const SegmentScan scan = ScanSegment(bytes);
  for (const Skipped& s : scan.skipped) {
    skipped.push_back(name + ": " + s.why + " (" + detail::WithSeparators(s.bytes) +
                      " bytes skipped)");
  }
  for (const Frame& f : scan.frames) {
    const auto* batch = reinterpret_cast<const unsigned char*>(bytes.data() + f.offset);
    Result<std::string> summary = SummarizeBatch({batch, f.bytes}, f.batchNumber);
    if (!summary.ok()) {
      skipped.push_back(
          batchLine(name, f.batchNumber, "is not one the page reads: " + summary.error));
      continue;
    }
    // A frame at buffer offset header + 24 lies at file offset from + 24, so the header size is
    // subtracted and `from` added.
    found.push_back(
        {{{segment, {f.batchNumber, f.offset - header + from, f.bytes}}, std::move(summary.value)},
         true});
  }
}

// The batches are then in file order; only those numbered above every one
// before them are kept, as ScanSession does across files.
void keepAscending(std::vector<Found>& found, SessionIndex& out) {
  // Starts at 0, so a batch numbered 0 is dropped too. For numbers 3, 5, 4, 6, batch 4 is reported
  // and 3, 5, 6 are kept.
  std::uint64_t last = 0;
  out.entries.reserve(found.size());
  for (Found& f : found) {
    if (f.entry.Number() <= last) {
      out.skipped.push_back(batchLine(SegmentName(f.entry.batch.segment), f.entry.Number(),
                                      "repeated or out of order"));
      continue;
    }
    last = f.entry.Number();
    if (f.rebuilt) ++out.rebuilt;
    out.entries.push_back(std::move(f.entry));
  }
}

void syncFolder(const std::string& folder) {
  // Syncs the directory so a rename into it is durable. Open or sync failures are ignored.
  util::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() >= 0) ::fsync(dir.get());
}

Result<void> writeAll(int fd, std::uint64_t at, std::string_view bytes, const std::string& path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // Retries interrupted writes and goes on after short ones. A write of zero bytes is reported
    // as ENOSPC, since errno is not set then.
    const ssize_t n = util::RetryInterrupted([&] {
      return ::pwrite(fd, bytes.data() + done, bytes.size() - done, static_cast<off_t>(at + done));
    });
    if (n <= 0) return Fail(util::ErrnoMessage("write " + path, n == 0 ? ENOSPC : errno));
    done += static_cast<std::size_t>(n);
  }
  return Ok();
}

}  // namespace

std::string IndexHeader() {
  // Magic, version, then a reserved zero: 8 + 4 + 4 bytes, kIndexHeaderBytes.
  std::string out(kIndexMagic);
  detail::PutU32(out, kIndexVersion);
  detail::PutU32(out, 0);
  return out;
}

void AppendIndexFrame(std::string& out, const IndexEntry& entry) {
  std::string payload;
  payload.reserve(kIndexEntryBytes + entry.summary.size());
  // Field order matches ScanIndex: segment at 0, byte count at 4, offset at 8, summary from 16.
  detail::PutU32(payload, entry.batch.segment);
  detail::PutU32(payload, entry.batch.frame.bytes);
  detail::PutU64(payload, entry.batch.frame.offset);
  payload += entry.summary;
  // The frame carries the batch's number, so index frame numbers and batch numbers coincide.
  AppendFrame(out, entry.Number(), payload);
}

namespace {

// ScanIndex, also giving every sound frame (entries of a wrong shape too).
IndexScan scanIndex(std::string& file, std::vector<Frame>& frames) {
  IndexScan out;
  if (file.size() < kIndexHeaderBytes ||
      std::string_view(file).substr(0, kIndexMagic.size()) != kIndexMagic) {
    out.error = "not an index of a Lumaxo session";
    return out;
  }
  if (const std::uint32_t version = detail::U32At(file, 8); version != kIndexVersion) {
    out.error = "index version " + std::to_string(version) + ", this program reads version " +
                std::to_string(kIndexVersion);
    return out;
  }
  // The frames are a segment's: the scan wants a segment's header.
  static_assert(kIndexHeaderBytes == kSegmentHeaderBytes);
  // Overwrites the caller's buffer in place, which is why ScanIndex takes its bytes by value.
  file.replace(0, kSegmentHeaderBytes, SegmentHeader());
  SegmentScan scan = ScanSegment(file);
  const std::string name(kIndexFileName);
  for (const Skipped& s : scan.skipped) {
    out.index.skipped.push_back(name + ": " + s.why + " (" + detail::WithSeparators(s.bytes) +
                                " bytes skipped)");
  }
  out.soundEnd = scan.soundEnd;
  out.index.entries.reserve(scan.frames.size());
  for (const Frame& f : scan.frames) {
    const std::string_view payload = std::string_view(file).substr(f.offset, f.bytes);
    const std::string prefix = "{\"number\":" + std::to_string(f.batchNumber) + ",";
    IndexEntry e;
    if (payload.size() >= kIndexEntryBytes) {
      e.batch.segment = detail::U32At(payload, 0);
      e.batch.frame = {f.batchNumber, detail::U64At(payload, 8), detail::U32At(payload, 4)};
      e.summary = payload.substr(kIndexEntryBytes);
    }
    // A sound frame of another shape: not this program's entry.
    if (payload.size() < kIndexEntryBytes || e.batch.segment == 0 ||
        !e.summary.starts_with(prefix) || e.summary.back() != '}') {
      out.index.skipped.push_back(batchLine(name, f.batchNumber, "has a malformed entry"));
      continue;
    }
    out.index.entries.push_back(std::move(e));
  }
  // All sound frames, malformed entries included, go to IndexWriter::Open, so it numbers on after
  // them.
  frames = std::move(scan.frames);
  return out;
}

}  // namespace

IndexScan ScanIndex(std::string file) {
  std::vector<Frame> frames;
  return scanIndex(file, frames);
}

Result<SessionIndex> ReadIndex(const std::string& folder) {
  const std::string path = indexPath(folder);
  Result<std::string> bytes = util::ReadWholeFile(path);
  if (!bytes.ok()) return Fail(bytes);
  IndexScan scan = ScanIndex(std::move(bytes.value));
  if (!scan.error.empty()) return Fail(path + ": " + scan.error);
  return Ok(std::move(scan.index));
}

Result<SessionIndex> RebuildIndex(const std::string& folder) {
  Result<SessionScan> scan = ScanSession(folder);
  if (!scan.ok()) return Fail(scan);
  SessionIndex index;
  index.skipped = std::move(scan.value.skipped);
  for (const StoredBatch& b : scan.value.batches) {
    const Result<std::string> bytes = ReadStoredBatch(folder, b);
    if (!bytes.ok()) {
      index.skipped.push_back(bytes.error);
      continue;
    }
    Result<std::string> summary = SummarizeBatch(
        {reinterpret_cast<const unsigned char*>(bytes.value.data()), bytes.value.size()},
        b.frame.batchNumber);
    if (!summary.ok()) {
      index.skipped.push_back(batchLine(SegmentName(b.segment), b.frame.batchNumber,
                                        "is not one the page reads: " + summary.error));
      continue;
    }
    index.entries.push_back({b, std::move(summary.value)});
  }
  // Every entry here came from the segments, so all count as rebuilt.
  index.rebuilt = index.entries.size();
  return Ok(std::move(index));
}

Result<SessionIndex> LoadIndex(const std::string& folder) {
  const Result<std::vector<std::uint32_t>> segments = SegmentIndexes(folder);
  if (!segments.ok()) return Fail(segments);
  SessionIndex out;
  Result<SessionIndex> read = ReadIndex(folder);
  if (!read.ok()) {
    // A missing or unreadable index is only reported. Each segment is then scanned whole, since no
    // entry covers it.
    out.skipped.push_back(read.error);
  } else {
    out.skipped = std::move(read.value.skipped);
  }
  // The index's entries by segment, in the index's order (ascending).
  std::map<std::uint32_t, std::vector<IndexEntry>> indexed;
  for (IndexEntry& e : read.value.entries) indexed[e.batch.segment].push_back(std::move(e));

  const std::string name(kIndexFileName);
  std::vector<Found> found;
  // Segments are visited in the order SegmentIndexes returns them, and the batches found are kept
  // in that order.
  for (const std::uint32_t segment : segments.value) {
    const std::string path = folder + "/" + SegmentName(segment);
    std::vector<IndexEntry> listed;
    if (auto it = indexed.find(segment); it != indexed.end()) {
      listed = std::move(it->second);
      // Erasing handled segments leaves in `indexed` only entries whose segment file no longer
      // exists, reported after the loop.
      indexed.erase(it);
    }
    util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st {};
    if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0) {
      out.skipped.push_back(util::ErrnoMessage("read " + path, errno));
      continue;
    }
    const auto fileBytes = static_cast<std::uint64_t>(st.st_size);
    // The file's own header decides first, as in ScanSession.
    std::string head(std::min<std::uint64_t>(fileBytes, kSegmentHeaderBytes), '\0');
    if (Result<void> r = readFully(fd.get(), 0, head, path); !r.ok()) {
      out.skipped.push_back(r.error);
      continue;
    }
    if (const SegmentScan s = ScanSegment(head); !s.error.empty()) {
      out.skipped.push_back(SegmentName(segment) + ": " + s.error);
      continue;
    }
    // The indexed frames that are there, and the stretches between them,
    // which are read.
    std::vector<Found> here;
    // Everything before `covered` is accounted for, either as the header or as a verified indexed
    // frame.
    std::uint64_t covered = kSegmentHeaderBytes;
    for (IndexEntry& e : listed) {
      const std::uint64_t start = e.batch.frame.offset - kFrameHeaderBytes;
      // An entry overlapping the previous frame, or whose header does not match, is dropped. Its
      // batch is found again if a stretch scan reaches it.
      if (e.batch.frame.offset < covered + kFrameHeaderBytes ||
          !frameMatches(fd.get(), fileBytes, e)) {
        out.skipped.push_back(
            batchLine(name, e.Number(), "is not where the index says in " + SegmentName(segment)));
        continue;
      }
      if (start > covered) {
        scanStretch(fd.get(), segment, covered, start, path, here, out.skipped);
      }
      // Clamped to the file size so a stretch never starts past the end of the file.
      covered = std::min(fileBytes, start + FrameBytes(e.batch.frame.bytes));
      here.push_back({std::move(e), false});
    }
    if (covered < fileBytes) {
      scanStretch(fd.get(), segment, covered, fileBytes, path, here, out.skipped);
    }
    // Orders by file offset, mixing indexed and scanned frames, as keepAscending expects file
    // order.
    std::sort(here.begin(), here.end(), [](const Found& a, const Found& b) {
      return a.entry.batch.frame.offset < b.entry.batch.frame.offset;
    });
    for (Found& f : here) found.push_back(std::move(f));
  }
  for (const auto& [segment, gone] : indexed) {
    for (const IndexEntry& e : gone) {
      out.skipped.push_back(
          batchLine(name, e.Number(), "is in " + SegmentName(segment) + ", which is not there"));
    }
  }
  keepAscending(found, out);
  return Ok(std::move(out));
}

Result<void> WriteIndex(const std::string& folder, std::span<const IndexEntry> entries) {
  std::string bytes = IndexHeader();
  for (const IndexEntry& e : entries) AppendIndexFrame(bytes, e);
  const std::string path = indexPath(folder);
  const std::string temporary = path + ".new";
  // Truncated and 0600, so an earlier leftover `.new` is overwritten rather than appended to.
  util::UniqueFd fd(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (fd.get() < 0) return Fail(util::ErrnoMessage("open " + temporary, errno));
  Result<void> written = writeAll(fd.get(), 0, bytes, temporary);
  if (written.ok() && ::fdatasync(fd.get()) != 0) {
    written = Fail(util::ErrnoMessage("sync " + temporary, errno));
  }
  // Closed before the rename, so the renamed file is already fully synced.
  fd = util::UniqueFd();
  if (written.ok() && ::rename(temporary.c_str(), path.c_str()) != 0) {
    written = Fail(util::ErrnoMessage("rename " + temporary, errno));
  }
  if (!written.ok()) {
    ::unlink(temporary.c_str());
    return written;
  }
  syncFolder(folder);
  return Ok();
}

IndexWriter::IndexWriter() = default;
IndexWriter::IndexWriter(IndexWriter&&) noexcept = default;
IndexWriter& IndexWriter::operator=(IndexWriter&&) noexcept = default;
IndexWriter::~IndexWriter() = default;

Result<IndexWriter> IndexWriter::Open(const std::string& folder, std::uint64_t lastStored) {
  IndexWriter w;
  w.path_ = indexPath(folder);
  // Created if missing. An empty file gets a fresh header below, since `keep` stays 0.
  w.fd_ = util::UniqueFd(::open(w.path_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (w.fd_.get() < 0) return Fail(util::ErrnoMessage("open " + w.path_, errno));
  Result<std::string> bytes = util::ReadWhole(w.fd_.get(), w.path_);
  if (!bytes.ok()) return Fail(bytes);
  std::uint64_t keep = 0;
  if (!bytes.value.empty()) {
    std::vector<Frame> frames;
    // An index of another version or magic leaves `keep` at 0, so the file is cut to nothing and
    // begun anew.
    if (const IndexScan scan = scanIndex(bytes.value, frames); scan.error.empty()) {
      keep = scan.soundEnd;
      // Numbers go on after the last sound frame, even one of a wrong shape,
      // so that a scan never takes a new entry for a repeat; an entry of a
      // batch the segments lost in the crash goes, as the writer numbers it
      // again.
      for (const Frame& f : frames) {
        // Cuts at the first frame numbered above lastStored. last_ ends as the number of the last
        // frame kept.
        if (f.batchNumber > lastStored) {
          keep = f.offset - kFrameHeaderBytes;
          break;
        }
        w.last_ = f.batchNumber;
      }
    }
  }
  if (::ftruncate(w.fd_.get(), static_cast<off_t>(keep)) != 0) {
    return Fail(util::ErrnoMessage("cut " + w.path_, errno));
  }
  std::string head;
  if (keep == 0) head = IndexHeader();
  // A last frame whose padding was cut: pad it again.
  head.append((8 - (keep + head.size()) % 8) % 8, '\0');
  if (!head.empty()) {
    if (Result<void> r = writeAll(w.fd_.get(), keep, head, w.path_); !r.ok()) return Fail(r);
    keep += head.size();
  }
  // size_ is where the next frame is written: appends use this offset, not the file's end.
  w.size_ = keep;
  return Ok(std::move(w));
}

Result<void> IndexWriter::Append(const IndexEntry& entry) {
  if (fd_.get() < 0) return Fail("the index " + path_ + " is not open");
  // Numbers must rise strictly, so a repeat or an older number is refused before anything is
  // written.
  if (entry.Number() <= last_) {
    return Fail(batchLine(path_, entry.Number(), "comes after " + std::to_string(last_)));
  }
  frame_.clear();
  AppendIndexFrame(frame_, entry);
  if (Result<void> r = writeAll(fd_.get(), size_, frame_, path_); !r.ok()) {
    // Nothing half written stays; a file that cannot be cut takes no more.
    if (::ftruncate(fd_.get(), static_cast<off_t>(size_)) != 0) fd_ = util::UniqueFd();
    return r;
  }
  // Advanced only after a full write, so a failed append leaves size_ and last_ as they were.
  size_ += frame_.size();
  last_ = entry.Number();
  return Ok();
}

Result<void> IndexWriter::AppendBatch(const StoredBatch& batch,
                                      std::span<const unsigned char> bytes) {
  Result<std::string> summary = SummarizeBatch(bytes, batch.frame.batchNumber);
  if (!summary.ok()) {
    return Fail(batchLine(path_, batch.frame.batchNumber, "not indexed: " + summary.error));
  }
  return Append({batch, std::move(summary.value)});
}

Result<void> IndexWriter::Sync() {
  if (fd_.get() < 0) return Fail("the index " + path_ + " is not open");
  // Only makes entries durable. The folder is not synced here.
  if (::fdatasync(fd_.get()) != 0) return Fail(util::ErrnoMessage("sync " + path_, errno));
  return Ok();
}

}  // namespace lumaxo::store
