// A stream fed to a ReadCarry in reads of random sizes, as a connection
// delivers it, each chunk the carry lets through parsed: what the page gets.
#pragma once

#include <algorithm>
#include <random>
#include <string_view>

#include "ingest/carry.h"
#include "ingest/parser.h"

namespace lumaxo::testing {

// Cuts `stream` into reads of 1 to `maxRead` bytes and hands each parsed
// chunk, the last one after the end of the stream included, to `take`.
// Returns whether any chunk had a time that could not be read. Reads go into
// the carry's room as the receiver's do, the room's size asked for growing
// now and then, and sometimes the carry gives its memory back between reads
// (a connection gone quiet).
template <class Take>
bool ParseInRandomReads(std::string_view stream, int maxRead, std::mt19937& rng, Take&& take) {
  ingest::ReadCarry carry;
  bool sawError = false;
  std::size_t room = 1;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t len = std::min<std::size_t>(
        stream.size() - at, std::uniform_int_distribution<int>(1, maxRead)(rng));
    if (rng() % 8 == 0) carry.Trim();
    room = std::max(room, rng() % 4 == 0 ? len * 2 : len);
    // Past the carry's memory, with something kept back in it.
    if (rng() % 16 == 0 && room < (std::size_t{1} << 20)) room += 70000;
    char* into = carry.Room(room);
    std::copy_n(stream.data() + at, len, into);
    const ingest::ParseResult got = ingest::parsingLogData(carry.Took(len));
    sawError |= !got.error.empty();
    take(got);
    at += len;
  }
  const ingest::ParseResult last = ingest::parsingLogData(carry.Finish());
  sawError |= !last.error.empty();
  take(last);
  return sawError;
}

}  // namespace lumaxo::testing
