/*
 * Finds a folder's segment files by exact name and scans them in index order into one list of
 * sound batches. It can also read a single batch back from a known position. ScanSession carries
 * the last batch number of each file into the next file's scan, and an unreadable or damaged file
 * becomes a skipped line rather than a failure. ReadStoredBatch rereads the frame header in front
 * of the batch, compares its number and length with the caller's, then verifies the checksum.
 */
#include "store/session_reader.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "store/detail/bytes.h"
#include "store/session_writer.h"
#include "util/crc32c.h"
#include "util/file.h"
#include "util/unique_fd.h"

namespace lumaxo::store {
namespace {

namespace fs = std::filesystem;

}  // namespace

Result<std::vector<std::uint32_t>> SegmentIndexes(const std::string& folder) {
  std::error_code ec;
  std::vector<std::uint32_t> indexes;
  for (const fs::directory_entry& e : fs::directory_iterator(folder, ec)) {
    unsigned index = 0;
    const std::string name = e.path().filename().string();
    // Only canonical names count: seg-000002.lxs gives 2, while seg-2.lxs or seg-000002.lxs.tmp
    // also parse as 2 but differ from SegmentName(2) and are ignored.
    if (std::sscanf(name.c_str(), "seg-%6u", &index) == 1 && name == SegmentName(index)) {
      indexes.push_back(index);
    }
  }
  // A folder that cannot be opened leaves the loop empty and is reported through ec.
  if (ec) return Fail(util::ErrnoMessage("read " + folder, ec.value()));
  // Directory order is unspecified; sorting puts the files in index order.
  std::sort(indexes.begin(), indexes.end());
  return Ok(std::move(indexes));
}

Result<SessionScan> ScanSession(const std::string& folder) {
  Result<std::vector<std::uint32_t>> found = SegmentIndexes(folder);
  if (!found.ok()) return Fail(found);
  const std::vector<std::uint32_t>& indexes = found.value;
  SessionScan session;
  std::uint64_t last = 0;
  for (const std::uint32_t index : indexes) {
    const std::string name = SegmentName(index);
    const Result<std::string> bytes = util::ReadWholeFile(folder + "/" + name);
    // An unreadable file costs one skipped line, and the remaining files are still scanned.
    if (!bytes.ok()) {
      session.skipped.push_back(bytes.error);
      continue;
    }
    // Passing the previous file's last number lets ScanSegment skip a batch whose number does not
    // rise above it.
    const SegmentScan scan = ScanSegment(bytes.value, last);
    if (!scan.error.empty()) {
      session.skipped.push_back(name + ": " + scan.error);
      continue;
    }
    for (const Skipped& s : scan.skipped) {
      session.skipped.push_back(name + ": " + s.why + " (" + detail::WithSeparators(s.bytes) +
                                " bytes skipped)");
    }
    for (const Frame& f : scan.frames) session.batches.push_back({index, f});
    // last moves only when a file yielded frames, so an empty or damaged file does not reset it.
    if (!scan.frames.empty()) last = scan.frames.back().batchNumber;
  }
  return Ok(std::move(session));
}

Result<std::string> ReadStoredBatch(const std::string& folder, const StoredBatch& batch) {
  const std::string path = folder + "/" + SegmentName(batch.segment);
  util::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return Fail(util::ErrnoMessage("open " + path, errno));
  // The header again: the frame's checksum is there. Read apart from the
  // batch, which then needs no move to the front of its string.
  char header[kFrameHeaderBytes];
  // Sized to the frame's length so the batch is read straight into its final string.
  std::string bytes(batch.frame.bytes, '\0');
  auto readFully = [&](std::uint64_t offset, std::span<char> to) -> Result<void> {
    std::size_t done = 0;
    while (done < to.size()) {
      const Result<std::size_t> n = util::ReadAt(fd.get(), offset + done, to.subspan(done));
      if (!n.ok()) return Fail(n);
      // A zero-byte read means the file now ends before the expected bytes.
      if (n.value == 0) {
        return Fail(path + ": batch " + std::to_string(batch.frame.batchNumber) +
                    " is no longer there");
      }
      done += n.value;
    }
    return Ok();
  };
  if (Result<void> read = readFully(batch.frame.offset - kFrameHeaderBytes, header); !read.ok()) {
    return Fail(read);
  }
  std::uint32_t crc = 0;
  // The header is read as the batch number at byte 8 (8 bytes), the length at 16 (4) and the
  // checksum at 20 (4), each copied into a host integer.
  std::copy_n(header + 20, 4, reinterpret_cast<char*>(&crc));
  // A frame found through an index rather than a scan: it must be the one
  // meant, whole.
  std::uint64_t number = 0;
  std::uint32_t length = 0;
  std::copy_n(header + 8, 8, reinterpret_cast<char*>(&number));
  std::copy_n(header + 16, 4, reinterpret_cast<char*>(&length));
  // A mismatch means the offset no longer points at this batch's frame, so its bytes are never
  // returned.
  if (number != batch.frame.batchNumber || length != batch.frame.bytes) {
    return Fail(path + ": batch " + std::to_string(batch.frame.batchNumber) +
                " is not where it was written");
  }
  if (Result<void> read = readFully(batch.frame.offset, bytes); !read.ok()) return Fail(read);
  if (util::Crc32c(bytes) != crc) {
    return Fail(path + ": batch " + std::to_string(batch.frame.batchNumber) +
                " does not match its checksum");
  }
  return Ok(std::move(bytes));
}

}  // namespace lumaxo::store
