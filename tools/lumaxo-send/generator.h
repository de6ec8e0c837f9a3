// Generates log text in the receiver's wire format:
//
//   <6> 2026-12-15T14:05:09+09:00 node1 payd[812]: [night-run][billing] invoice 17 sent\n
//
// with today's local date and zone offset. Used by lumaxo-send, and by the
// receiver's tests and benchmarks so that all of them see the same kind of
// stream.
#pragma once

#include <cstdint>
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
};

// Produces one record after another. Timestamps start at the current local
// time and advance by a few milliseconds a record.
class Generator {
 public:
  explicit Generator(const StreamOptions& options);

  // Appends the next record, newline included.
  void Next(std::string& out);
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
  std::vector<std::string> jobs_;
};

// A whole generated stream of `count` records.
std::string Generate(const StreamOptions& options, std::size_t count);

// Cuts `bytes` into consecutive pieces of random sizes in [minSize, maxSize]
// (the last piece may be shorter).
std::vector<std::string_view> RandomPieces(std::string_view bytes, std::size_t minSize,
                                           std::size_t maxSize, std::mt19937_64& rng);

}  // namespace lumaxo::gen
