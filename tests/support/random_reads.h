// A stream fed to a ReadCarry in reads of random sizes, as a connection
// delivers it, each chunk the carry lets through parsed: what the page gets.
#pragma once

#include <algorithm>
#include <random>
#include <string_view>

#include "common/logger/tcp/carry.h"
#include "common/logger/tcp/parser.h"

namespace lumaxo::testing {

// Cuts `stream` into reads of 1 to `maxRead` bytes and hands each parsed
// chunk, the last one after the end of the stream included, to `take`.
// Returns whether any chunk had a time that could not be read.
template <class Take>
bool ParseInRandomReads(std::string_view stream, int maxRead, std::mt19937& rng, Take&& take) {
  tcp::ReadCarry carry;
  bool sawError = false;
  for (std::size_t at = 0; at < stream.size();) {
    const std::size_t len = std::min<std::size_t>(
        stream.size() - at, std::uniform_int_distribution<int>(1, maxRead)(rng));
    const tcp::ParseResult got = tcp::parsingLogData(carry.Feed(stream.substr(at, len)));
    sawError |= !got.error.empty();
    take(got);
    at += len;
  }
  const tcp::ParseResult last = tcp::parsingLogData(carry.Finish());
  sawError |= !last.error.empty();
  take(last);
  return sawError;
}

}  // namespace lumaxo::testing
