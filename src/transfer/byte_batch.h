// The byte layout of a record batch handed to the page through shared memory,
// shared by the writer (the shell) and the checker (the web process
// extension). Everything is little-endian; every number is a u32.
//
//   offset  header (48 bytes, 12 numbers)
//    0      magic        "LMXB" (0x42584D4C)
//    4      version      2
//    8      headerBytes  48
//   12      flags        bit 0: the batch continues its source's last record
//   16      records      N
//   20      words        W: distinct short texts (job id, level, service
//                        name, time, function name) of the batch
//   24      sourceBytes  S: the source name, UTF-8
//   28      wordBytes    WB: the words back to back, UTF-8
//   32      dataBytes    DB: the records' data back to back, UTF-8
//   36      wordUnits    the words' length in UTF-16 units
//   40      dataUnits    the data's length in UTF-16 units
//   44      wideRecords  M: records whose data is not all ASCII
//
// Then the sections, each starting at a multiple of 4 (zero padding):
//
//   data text    DB bytes, at 48: the narrow records' data (all ASCII) in
//                record order, then the M wide records' data in record order
//   word text    WB bytes
//   source       S bytes
//   word ends    W numbers: where word i ends in the decoded word text, in
//                UTF-16 units (ascending; the last is wordUnits)
//   refs         5N numbers: record r's word indexes of its job id, level,
//                service name, time and function name, at 5r .. 5r+4
//   data ends    N numbers: where each record's data ends in the decoded data
//                text, in UTF-16 units, in the text's order: the N - M narrow
//                records first, then the wide ones (ascending; the last is
//                dataUnits)
//   wide         M numbers: the wide records' indexes (ascending, below N)
//
// and nothing after them: the batch is exactly as long as these say. The
// texts are well-formed UTF-8 (each byte that was not is written as U+FFFD),
// so the page decodes each in one pass and cuts it at the UTF-16 ends, which
// is how its strings count. The data is split in two because the page's
// engine stores a string one byte a character only when every character
// fits in a byte: one Korean word would otherwise double the memory of a
// whole batch of ASCII records. The narrow part is its own length in bytes
// and units alike (the end of the last narrow record).
//
// Example: two records from "tcp:a#1", job "j", service "s", time "T",
// function "f", levels "Info" then "Warn", data "hé" (wide) and "" (narrow):
//
//   header   LMXB 2 48 0 | 2 6 7 | 12 3 | 12 2 | 1
//   @48      68 C3 A9 00                      "" then "hé" + 1 byte padding
//   @52      6A 49 6E 66 6F 73 54 66 57 61 72 6E
//                                             "jInfosTfWarn"
//   @64      74 63 70 3A 61 23 31 00          "tcp:a#1" + padding
//   @72      1 5 6 7 8 12                     word ends: j|Info|s|T|f|Warn
//   @96      0 1 2 3 4   0 5 2 3 4            refs
//   @136     0 2                              data ends: record 1, record 0
//   @144     0                                wide: record 0
//   size     148
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace lumaxo::transfer {

inline constexpr std::uint32_t kBatchMagic = 0x42584D4Cu;  // "LMXB" in memory
inline constexpr std::uint32_t kBatchVersion = 2;
inline constexpr std::size_t kBatchHeaderBytes = 48;
inline constexpr std::uint32_t kFlagContinues = 1u;
inline constexpr std::size_t kWordsPerRecord = 5;  // job id, level, service, time, function

// Header fields by index (each a u32).
enum HeaderField : std::size_t {
  kMagic,
  kVersion,
  kHeaderBytes,
  kFlags,
  kRecords,
  kWords,
  kSourceBytes,
  kWordBytes,
  kDataBytes,
  kWordUnits,
  kDataUnits,
  kWideRecords,
  kHeaderFields
};
static_assert(kHeaderFields * 4 == kBatchHeaderBytes);

// The name of the user message that carries batches' descriptors to the
// page's process, and of the page function each batch is delivered to, in
// the descriptors' order, as f(buffer, byteLength, number, flags): the batch
// is the first byteLength bytes of the ArrayBuffer, which is reused once f
// returns; `number` is its place among the batches the page was given since
// its last reset (1, 2, 3...; 0 when the program keeps no history) and
// `flags` holds kBatchAgain and kBatchStored. The message's parameters are
// one (size, number, flags) triple per descriptor ("a(ttu)"): a batch is the
// first `size` bytes of its descriptor's memory, which is reused for later
// batches once the reply has come. The reply holds one (status, text) pair
// per descriptor ("a(us)"): the page's result when delivered, else why not.
inline constexpr std::string_view kBatchMessage = "lumaxo.batch";
inline constexpr std::string_view kPageDeliverFunction = "__lumaxoDeliverBytes";
// What became of one batch of a message.
enum class BatchStatus : std::uint32_t {
  Delivered = 0,
  // Not delivered for a reason that may pass (the page is being replaced,
  // the process is short of descriptors or memory), and neither was any
  // batch after it in the message: send them again, in order.
  Retry = 1,
  // Refused for good (malformed, or the page's function failed on it); the
  // batches after it were still handled.
  Refused = 2,
};
// Descriptors one message carries at most. Several batches in a message
// share one trip between the processes; the sender bounds their bytes.
inline constexpr std::size_t kMaxBatchesPerMessage = 16;
// What the program tells its extension as it starts: the version of the
// message protocol above (each batch's header carries the layout's own). The
// extension stays idle on a mismatch.
inline constexpr std::uint32_t kMessageVersion = 4;

// A batch's flags, as the page's function gets them.
// The page asked for this batch again by its number (App.FetchBatches): it
// is one the page has had before, not a new one.
inline constexpr std::uint32_t kBatchAgain = 1;
// The session store holds this batch: the page may drop it and ask for it
// again by its number.
inline constexpr std::uint32_t kBatchStored = 2;
inline constexpr std::uint32_t kKnownBatchFlags = kBatchAgain | kBatchStored;
// The largest number a page's script holds exactly (2^53 - 1).
inline constexpr std::uint64_t kMaxBatchNumber = (std::uint64_t{1} << 53) - 1;

// One batch of a message, as its parameters carry it.
struct MessageBatch {
  std::uint64_t size = 0;
  std::uint64_t number = 0;
  std::uint32_t flags = 0;
};

inline constexpr std::uint64_t PadTo4(std::uint64_t n) { return (n + 3) & ~std::uint64_t{3}; }

}  // namespace lumaxo::transfer
