/*
 * Produces log records in the receiver's wire format from a seeded std::mt19937_64, so equal
 * options, seed and start time give equal bytes. Next writes each record in order: a level digit,
 * a timestamp formatted once a second, a fixed host and process, an optional tag prefix and a
 * message of random words, and notes in Fields what the receiver reads. millis_ moves on a few
 * milliseconds a record. RandomPieces cuts a finished stream into views of random sizes.
 */
#include "lumaxo-send/generator.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>

namespace lumaxo::gen {
namespace {

// Words of ordinary messages. The rich set mixes in what the JSON writer must
// escape and multi-byte UTF-8, as real service logs do.
constexpr std::string_view kPlainWords[] = {
    "invoice", "sent",  "card",  "refused", "retry",   "scheduled", "queue",   "empty",
    "user",    "id=42", "order", "shipped", "payment", "accepted",  "cache",   "warmed",
    "request", "took",  "12ms",  "status",  "200",     "worker",    "started", "done",
};
constexpr std::string_view kRichWords[] = {
    "\"quoted\"", "C:\\temp\\out.txt", "tab\there",     "<b>bold</b>", "a&b",
    "결제",       "완료되었습니다",    "café",          "naïve",       "日本語",
    "😀",          "path=/var/log",     "{\"k\":\"v\"}", "50%",         "x\\y",
    "line\\n",    "‘smart’",
};
// Level names by digit, 1 to 7, as the receiver names them.
constexpr std::string_view kLevels[] = {"Alert",  "Panic", "Error", "Warn",
                                        "Notice", "Info",  "Debug"};
constexpr std::string_view kCommonJob = "Common";
constexpr std::string_view kServices[] = {"billing", "mailer", "auth", "search", "gateway"};
constexpr std::string_view kFunctions[] = {"sendMail", "chargeCard", "lookup", "render", "flush"};
// Lines after the first of a multi-line message; none looks like a record start.
constexpr std::string_view kPlainFrames[] = {
    "    at Billing.charge (billing.go:120)",
    "    at Queue.pop (queue.cpp:88)",
    "  caused by: timeout after 30s",
    "    at main (main.go:17)",
};
constexpr std::string_view kRichFrames[] = {
    "    at Billing.charge (billing.go:120)",
    "\tcaused by: \"timeout\" after 30s",
    "  - retry 2 of 5 <C:\\jobs>",
    "    예외: 연결이 끊어졌습니다",
};

// Uniform index; the distribution's bounds are inclusive, so kN - 1 is the last element.
template <class T, std::size_t kN>
std::string_view pick(const T (&items)[kN], std::mt19937_64& rng) {
  return items[std::uniform_int_distribution<std::size_t>(0, kN - 1)(rng)];
}

std::int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

}  // namespace

Generator::Generator(const StreamOptions& options)
    : options_(options),
      rng_(options.seed),
      millis_(options.startSeconds ? *options.startSeconds * 1000 : nowMillis()) {
  // Repairs options the draws need: a job for the index draw, a level digit to draw, and a size
  // range whose maximum is not below its minimum.
  if (options_.jobs < 1) options_.jobs = 1;
  if (options_.levels.empty()) options_.levels = "6";
  if (options_.maxMessage < options_.minMessage) options_.maxMessage = options_.minMessage;
  char name[32];
  for (int i = 1; i <= options_.jobs; ++i) {
    std::snprintf(name, sizeof name, "job-%02d", i);
    jobs_.emplace_back(name);
  }
}

void Generator::appendTimestamp(std::string& out) {
  const std::int64_t second = millis_ / 1000;
  // Formats only when the second changes; records within one second reuse both cached strings.
  if (second != cachedSecond_) {
    std::time_t t = static_cast<std::time_t>(second);
    std::tm local{};
    localtime_r(&t, &local);
    char stamp[64];
    std::size_t n = std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
    // tm_gmtoff is seconds east of UTC: 32400 s is 540 minutes, printed "+09:00"; -12600 s is
    // -210, printed "-03:30".
    long offset = local.tm_gmtoff / 60;
    char sign = offset < 0 ? '-' : '+';
    if (offset < 0) offset = -offset;
    std::snprintf(stamp + n, sizeof stamp - n, "%c%02ld:%02ld", sign, offset / 60, offset % 60);
    cachedStamp_ = stamp;
    // The first n characters, without the zone; index 10 holds the "T" after a four-digit year.
    cachedTime_.assign(stamp, n);
    cachedTime_[10] = ' ';  // the receiver shows the time without its "T" and zone
    cachedSecond_ = second;
  }
  out += cachedStamp_;
}

// Appends whole words until out has grown by at least bytes, overshooting by up to one word: for
// 15, "invoice" (7), " sent" (12), " card" (17) stops. Zero appends nothing.
void Generator::appendWords(std::string& out, std::size_t bytes) {
  const std::size_t start = out.size();
  std::bernoulli_distribution rich(options_.richText ? 0.2 : 0.0);
  bool first = true;
  while (out.size() - start < bytes) {
    if (!first) out += ' ';
    first = false;
    out += rich(rng_) ? pick(kRichWords, rng_) : pick(kPlainWords, rng_);
  }
}

void Generator::Next(std::string& out) {
  // A throwaway Fields, so both overloads make the same draws and bytes.
  Fields unused;
  Next(out, unused);
}

void Generator::Next(std::string& out, Fields& fields) {
  // A digit repeated in levels is drawn more often: "6667" gives Info three times as often as
  // Debug.
  std::uniform_int_distribution<std::size_t> level(0, options_.levels.size() - 1);
  const char digit = options_.levels[level(rng_)];
  // Digits 0, 8 and 9 are written as they are but get no level name.
  fields.level = digit >= '1' && digit <= '7' ? kLevels[digit - '1'] : std::string_view();
  out += '<';
  out += digit;
  out += "> ";
  appendTimestamp(out);
  fields.time = cachedTime_;
  out += " node1 payd[812]: ";
  // The clock moves after stamping, by 0 to 7 ms, so consecutive records may share a millisecond.
  millis_ += std::uniform_int_distribution<int>(0, 7)(rng_);

  // Mostly two tag groups, some three, a few records with a lone bracket
  // group or none (job "Common").
  const int shape = std::uniform_int_distribution<int>(0, 99)(rng_);
  const std::string& job =
      jobs_[std::uniform_int_distribution<std::size_t>(0, jobs_.size() - 1)(rng_)];
  fields.job = kCommonJob;
  fields.service = fields.function = std::string_view();
  // For untagged shapes the data starts right after the header, so "[cache] " counts as message.
  fields.dataBegin = out.size();
  if (shape < 70) {
    fields.job = job;
    fields.service = pick(kServices, rng_);
    out += '[';
    out += job;
    out += "][";
    out += fields.service;
    out += "] ";
    fields.dataBegin = out.size();
  } else if (shape < 90) {
    fields.function = pick(kFunctions, rng_);
    fields.job = job;
    fields.service = pick(kServices, rng_);
    out += '[';
    out += fields.function;
    out += "][";
    out += job;
    out += "][";
    out += fields.service;
    out += "] ";
    fields.dataBegin = out.size();
  } else if (shape < 95) {
    // A lone bracket group is no tag: it stays in the message.
    out += "[cache] ";
  }

  std::uniform_real_distribution<double> share(0.0, 1.0);
  const double kind = share(rng_);
  // One draw picks the kind: below largeShare a 1-4 KB message, below largeShare + multiLineShare
  // an ordinary one with 1 to 5 extra lines; with the defaults 0.01 and 0.05, a draw of 0.03 gets
  // frames. Large messages never get frames.
  if (kind < options_.largeShare) {
    appendWords(out, std::uniform_int_distribution<std::size_t>(1024, 4096)(rng_));
  } else {
    appendWords(out, std::uniform_int_distribution<std::size_t>(options_.minMessage,
                                                                options_.maxMessage)(rng_));
    if (kind < options_.largeShare + options_.multiLineShare) {
      const int lines = std::uniform_int_distribution<int>(1, 5)(rng_);
      for (int i = 0; i < lines; ++i) {
        out += '\n';
        out += options_.richText ? pick(kRichFrames, rng_) : pick(kPlainFrames, rng_);
      }
    }
  }
  fields.dataEnd = out.size();
  out += '\n';
}

void Generator::Append(std::string& out, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) Next(out);
}

void Generator::AppendBytes(std::string& out, std::size_t bytes) {
  const std::size_t start = out.size();
  while (out.size() - start < bytes) Next(out);
}

std::string Generate(const StreamOptions& options, std::size_t count) {
  std::string out;
  out.reserve(count * 120);
  Generator(options).Append(out, count);
  return out;
}

std::vector<std::string_view> RandomPieces(std::string_view bytes, std::size_t minSize,
                                           std::size_t maxSize, std::mt19937_64& rng) {
  // At least 1 byte a piece keeps the loop advancing; raising the maximum keeps the distribution's
  // bounds in order.
  minSize = std::max<std::size_t>(minSize, 1);
  maxSize = std::max(maxSize, minSize);
  std::uniform_int_distribution<std::size_t> size(minSize, maxSize);
  std::vector<std::string_view> pieces;
  while (!bytes.empty()) {
    // The last piece takes what is left: 10 bytes with sizes 4 to 6 and draws of 5 then 6 give two
    // pieces of 5.
    const std::size_t n = std::min(size(rng), bytes.size());
    pieces.push_back(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return pieces;
}

}  // namespace lumaxo::gen
