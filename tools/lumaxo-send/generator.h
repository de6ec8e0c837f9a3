// Generates log text in the receiver's wire format:
//
//   <6> 2026-12-15T14:05:09+09:00 node1 payd[812]: [night-run][billing] invoice 17 sent\n
//
// in local time, from now or from a given moment. Used by lumaxo-send, and by
// the receiver's tests and benchmarks so that all of them see the same kind
// of stream. The same options, seed and start give the same bytes, so a
// stream can be made again to check what a receiver kept of it.
#pragma once

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace lumaxo::gen {

struct StreamOptions {
  std::uint64_t seed = 1;
  int jobs = 20;                   // job ids "job-01" .. "job-NN"
  std::string levels = "1234567";  // level digits drawn from, uniformly
  std::size_t minMessage = 15;     // bytes of an ordinary message
  std::size_t maxMessage = 50;
  double multiLineShare = 0.05;  // messages of 2 to 6 lines
  double largeShare = 0.01;      // messages of 1 to 4 KB
  bool richText = true;          // quotes, backslashes, tabs, non-ASCII
  // The first record's time in seconds since the epoch; unset: the clock's
  // time when the generator is made.
  std::optional<std::int64_t> startSeconds;
};

// A generated record as the receiver reads it: the fields it shows and saves
// (the rules are in src/ingest/parser.cpp). The views stay valid as long as
// the generator; the data is bytes [dataBegin, dataEnd) of the text the
// record was appended to.
struct Fields {
  std::string_view level;  // "Alert" .. "Debug", "" for a digit outside 1..7
  std::string_view job;    // "Common" for a record without job and service tags
  std::string_view service;
  std::string_view function;
  std::string_view time;  // "YYYY-MM-DD hh:mm:ss"
  std::size_t dataBegin = 0;
  std::size_t dataEnd = 0;
};

// Produces one record after another. Timestamps start at the current local
// time and advance by a few milliseconds a record.
class Generator {
 public:
  explicit Generator(const StreamOptions& options);

  // Appends the next record, newline included.
  void Next(std::string& out);
  // The same, and what the receiver reads in it.
  void Next(std::string& out, Fields& fields);
  // Appends `count` records.
  void Append(std::string& out, std::size_t count);
  // Appends records until `out` has grown by at least `bytes`.
  void AppendBytes(std::string& out, std::size_t bytes);

 private:
  void appendTimestamp(std::string& out);
  void appendWords(std::string& out, std::size_t bytes);

  StreamOptions options_;
  std::mt19937_64 rng_;
  std::int64_t millis_;  // time of the next record, ms since the epoch
  std::int64_t cachedSecond_ = -1;
  std::string cachedStamp_;  // "YYYY-MM-DDTHH:MM:SS+hh:mm" of cachedSecond_
  std::string cachedTime_;   // "YYYY-MM-DD HH:MM:SS" of cachedSecond_
  std::vector<std::string> jobs_;
};

// A whole generated stream of `count` records.
std::string Generate(const StreamOptions& options, std::size_t count);

// Cuts `bytes` into consecutive pieces of random sizes in [minSize, maxSize]
// (the last piece may be shorter).
std::vector<std::string_view> RandomPieces(std::string_view bytes, std::size_t minSize,
                                           std::size_t maxSize, std::mt19937_64& rng);

}  // namespace lumaxo::gen
