// A session's records on disk are append-only segment files of the byte
// batches the program hands its page (transfer/byte_batch.h), each batch in
// a frame with its number and checksums, so that a file cut short by a
// crash, or with bytes changed under it, still gives every batch that is
// sound. Little-endian throughout.
//
//   segment header (16 bytes)
//    0   "LMXSEG\r\n"   (the CR LF shows a copy that changed line ends)
//    8   version        u32, 1
//   12   reserved       u32, 0
//
//   frame, at a multiple of 8 (32 bytes, then the batch, then zeros to 8)
//    0   magic          u32 "LMXF"
//    4   reserved       u32, 0
//    8   batch number   u64: counts every batch of the session from 1
//   16   batch bytes    u32
//   20   batch crc      u32 CRC-32C of the batch
//   24   header crc     u32 CRC-32C of bytes 0..23
//   28   reserved       u32, 0
//
// A frame whose header is damaged says nothing of its length: the scan then
// looks for the next sound header at the following multiples of 8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumaxo::store {

inline constexpr std::string_view kSegmentMagic{"LMXSEG\r\n", 8};
inline constexpr std::uint32_t kSegmentVersion = 1;
inline constexpr std::size_t kSegmentHeaderBytes = 16;
inline constexpr std::uint32_t kFrameMagic = 0x46584D4Cu;  // "LMXF" in memory
inline constexpr std::size_t kFrameHeaderBytes = 32;
// A batch the program makes is far smaller; a length beyond this is damage.
inline constexpr std::uint32_t kMaxFrameBatchBytes = 1u << 30;

// The 16 bytes a segment file starts with.
std::string SegmentHeader();

// Appends to `out` the frame holding `batch`, numbered `batchNumber`.
void AppendFrame(std::string& out, std::uint64_t batchNumber, std::string_view batch);

// Bytes a frame of a batch of `batchBytes` takes, padding included.
std::uint64_t FrameBytes(std::uint64_t batchBytes);

// A sound batch of a segment: its number and where its bytes are.
struct Frame {
  std::uint64_t batchNumber = 0;
  std::uint64_t offset = 0;  // of the batch's first byte in the file
  std::uint32_t bytes = 0;

  friend bool operator==(const Frame&, const Frame&) = default;
};

// A stretch of a segment that held no sound batch, and why.
struct Skipped {
  std::uint64_t offset = 0;
  std::uint64_t bytes = 0;
  std::string why;
};

// What a scan found in a segment.
struct SegmentScan {
  // Why nothing could be read at all (not a segment, another version), or
  // empty.
  std::string error;
  // The sound batches, in the file's order; their numbers ascend (a frame
  // that repeats or goes back is skipped).
  std::vector<Frame> frames;
  std::vector<Skipped> skipped;
  // Where the sound part ends: a writer that goes on with the file cuts it
  // here and appends after.
  std::uint64_t soundEnd = 0;
};

// Reads the frames of a whole segment file. Never fails on damage: it keeps
// every sound frame and says what it skipped. Frames numbered at or below
// `after` are skipped too (a segment continues the one before it).
SegmentScan ScanSegment(std::string_view file, std::uint64_t after = 0);

}  // namespace lumaxo::store
