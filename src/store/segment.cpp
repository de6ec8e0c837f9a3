/*
 * Writes and reads segment files: SegmentHeader starts a file, and AppendFrame adds a batch framed
 * and padded to 8 bytes. ScanSegment walks the frames from byte 16. It trusts a frame's length
 * only once the header checksum holds, and keeps a batch only when its own checksum holds and its
 * number exceeds the last one kept. After a damaged header it searches for the next sound one in
 * steps of 8 and lists each stretch it passes over.
 */
#include "store/segment.h"

#include <cstring>

#include "store/detail/bytes.h"
#include "util/crc32c.h"

namespace lumaxo::store {
namespace {

struct Header {
  std::uint64_t batchNumber = 0;
  std::uint32_t bytes = 0;
  std::uint32_t crc = 0;
};

// The frame header at `at`, when one is there whole and sound.
bool soundHeader(std::string_view file, std::uint64_t at, Header& h) {
  // Subtracting from the size keeps at plus 32 from overflowing; both callers pass an at below the
  // size.
  if (file.size() - at < kFrameHeaderBytes) return false;
  if (detail::U32At(file, at) != kFrameMagic) return false;
  if (detail::U32At(file, at + 24) != util::Crc32c(file.substr(at, 24))) return false;
  h.batchNumber = detail::U64At(file, at + 8);
  h.bytes = detail::U32At(file, at + 16);
  h.crc = detail::U32At(file, at + 20);
  // A header whose checksum holds but whose length is beyond the limit still counts as damage.
  return h.bytes <= kMaxFrameBatchBytes;
}

}  // namespace

std::string SegmentHeader() {
  std::string out(kSegmentMagic);
  detail::PutU32(out, kSegmentVersion);
  detail::PutU32(out, 0);
  return out;
}

// Rounds the batch up to a multiple of 8: 13 bytes give 16, so 48 in all.
std::uint64_t FrameBytes(std::uint64_t batchBytes) {
  return kFrameHeaderBytes + ((batchBytes + 7) & ~std::uint64_t{7});
}

void AppendFrame(std::string& out, std::uint64_t batchNumber, std::string_view batch) {
  const std::size_t start = out.size();
  detail::PutU32(out, kFrameMagic);
  detail::PutU32(out, 0);
  detail::PutU64(out, batchNumber);
  detail::PutU32(out, static_cast<std::uint32_t>(batch.size()));
  detail::PutU32(out, util::Crc32c(batch));
  // The header checksum covers the 24 bytes just written from start, which need not be the start
  // of out.
  detail::PutU32(out, util::Crc32c(std::string_view(out).substr(start, 24)));
  detail::PutU32(out, 0);
  out.append(batch);
  out.append(FrameBytes(batch.size()) - kFrameHeaderBytes - batch.size(), '\0');
}

SegmentScan ScanSegment(std::string_view file, std::uint64_t after) {
  SegmentScan scan;
  if (file.size() < kSegmentHeaderBytes || file.substr(0, kSegmentMagic.size()) != kSegmentMagic) {
    scan.error = "not a segment of a Lumaxo session";
    return scan;
  }
  if (const std::uint32_t version = detail::U32At(file, 8); version != kSegmentVersion) {
    scan.error = "segment version " + std::to_string(version) + ", this program reads version " +
                 std::to_string(kSegmentVersion);
    return scan;
  }
  std::uint64_t at = kSegmentHeaderBytes;
  // soundEnd starts just past the segment header, so a file with no sound frame is cut back to it.
  scan.soundEnd = at;
  std::uint64_t last = after;
  auto skip = [&scan](std::uint64_t from, std::uint64_t to, std::string why) {
    if (!scan.skipped.empty() && scan.skipped.back().offset + scan.skipped.back().bytes == from &&
        scan.skipped.back().why == why) {
      scan.skipped.back().bytes += to - from;
      return;
    }
    scan.skipped.push_back({from, to - from, std::move(why)});
  };
  while (at < file.size()) {
    Header h;
    if (!soundHeader(file, at, h)) {
      // The length is unknown: look for the next sound header.
      std::uint64_t next = at + 8;
      while (next < file.size() && !soundHeader(file, next, h)) next += 8;
      // The reason is a cut frame only when no sound header follows and fewer than 32 bytes
      // remain: 20 bytes at the end read as a frame cut short.
      const bool tail = next >= file.size();
      next = std::min<std::uint64_t>(next, file.size());
      skip(at, next,
           tail && file.size() - at < kFrameHeaderBytes ? "a frame cut short" : "damaged bytes");
      at = next;
      continue;
    }
    const std::uint64_t end = at + FrameBytes(h.bytes);
    // A frame is kept when its batch is whole even if its padding is cut: 13 batch bytes with 45
    // of its 48 present still count.
    if (end > file.size() && at + kFrameHeaderBytes + h.bytes > file.size()) {
      skip(at, file.size(), "batch " + std::to_string(h.batchNumber) + " cut short");
      break;
    }
    const std::string_view batch = file.substr(at + kFrameHeaderBytes, h.bytes);
    if (util::Crc32c(batch) != h.crc) {
      skip(at, std::min<std::uint64_t>(end, file.size()),
           "batch " + std::to_string(h.batchNumber) + " does not match its checksum");
    } else if (h.batchNumber <= last) {
      skip(at, std::min<std::uint64_t>(end, file.size()),
           "batch " + std::to_string(h.batchNumber) + " repeated or out of order");
    } else {
      scan.frames.push_back({h.batchNumber, at + kFrameHeaderBytes, h.bytes});
      last = h.batchNumber;
      scan.soundEnd = std::min<std::uint64_t>(end, file.size());
    }
    // A checksum or order failure still moves on by the header's trusted length. at may pass the
    // file's end, which ends the loop.
    at = end;
  }
  return scan;
}

}  // namespace lumaxo::store
