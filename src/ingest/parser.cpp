// The log record parser: one chunk of wire text to a batch of records.
//
// A record starts where "<", a level byte, "> " and a date YYYY-MM-DD stand at
// the start of the chunk or right after a newline; it ends at the newline in
// front of the next record start, or at a newline that ends the chunk. Its head
// (time word and host text) ends at the first "]: " of its first line; the
// body's leading bracket groups give the tags. Text in front of the first
// record start is a continuation of the previous chunk's last record.
//
//   <6> 2023-03-03T14:05:09+09:00 h p[1]: [night-run][billing] sent↵
//     => Info | night-run | billing | 2023-03-03 14:05:09 | | sent
//   <7> 2023-03-03T14:05:11+09:00 h p[1]: [sendMail][night-run][mailer]   queue empty
//     => Debug | night-run | mailer | 2023-03-03 14:05:11 | sendMail | queue empty
//   <5> 2023-03-03T14:05:12+09:00 h p[1]: [cache] warmed up
//     => Notice | Common | | 2023-03-03 14:05:12 | | [cache] warmed up
//   ry was too slow↵<7> 2023-03-03T...
//     => continuation "ry was too slow", then the record
//   <4> 2023-03-03T25:00:00+09:00 h p[1]: bad hour
//     => Warn | Common | | (empty) | | bad hour, and the error "parsing time ..."

#include "ingest/parser.h"

#include <cstring>
#include <string>

#include "ingest/detail/wire.h"
#include "util/huge_pages.h"

namespace lumaxo::ingest {
namespace {

using detail::npos;

constexpr std::string_view kLevels[] = {"Alert",  "Panic", "Error", "Warn",
                                        "Notice", "Info",  "Debug"};
constexpr std::string_view kCommonJob = "Common";

std::string_view levelOf(char c) {
  return (c >= '1' && c <= '7') ? kLevels[c - '1'] : std::string_view();
}

int twoDigits(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

bool isLeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeapYear(year) ? 29 : kDays[month - 1];
}

// Reads `date` (10 bytes, digits already checked) joined with `rest` as
// year-month-day "T" h[h]:mm:ss with an optional fraction, and writes
// "YYYY-MM-DD hh:mm:ss" into out. Returns why it cannot, or nullptr.
const char* readTime(const char* date, std::string_view rest, char* out) {
  const int year = twoDigits(date) * 100 + twoDigits(date + 2);
  const int month = twoDigits(date + 5);
  const int day = twoDigits(date + 8);
  if (month < 1 || month > 12) return "month out of range";
  if (day < 1 || day > daysInMonth(year, month)) return "day out of range";

  const char* p = rest.data();
  const char* const e = p + rest.size();
  using detail::IsDigit;
  if (p == e || *p != 'T') return "cannot parse the time of day";
  ++p;
  if (p == e || !IsDigit(*p)) return "cannot parse the hour";
  int hour = *p++ - '0';
  if (p != e && IsDigit(*p)) hour = hour * 10 + (*p++ - '0');
  if (hour > 23) return "hour out of range";
  if (e - p < 3 || p[0] != ':' || !IsDigit(p[1]) || !IsDigit(p[2])) {
    return "cannot parse the minute";
  }
  const int minute = twoDigits(p + 1);
  if (minute > 59) return "minute out of range";
  p += 3;
  if (e - p < 3 || p[0] != ':' || !IsDigit(p[1]) || !IsDigit(p[2])) {
    return "cannot parse the second";
  }
  const int second = twoDigits(p + 1);
  if (second > 59) return "second out of range";
  p += 3;
  // A fraction of a second is accepted and dropped.
  if (e - p >= 2 && (*p == '.' || *p == ',') && IsDigit(p[1])) {
    p += 2;
    while (p != e && IsDigit(*p)) ++p;
  }
  if (p != e) return "extra text after the seconds";

  std::memcpy(out, date, 10);
  out[10] = ' ';
  out[11] = static_cast<char>('0' + hour / 10);
  out[12] = static_cast<char>('0' + hour % 10);
  out[13] = ':';
  out[14] = static_cast<char>('0' + minute / 10);
  out[15] = static_cast<char>('0' + minute % 10);
  out[16] = ':';
  out[17] = static_cast<char>('0' + second / 10);
  out[18] = static_cast<char>('0' + second % 10);
  return nullptr;
}

std::string timeError(const char* date, std::string_view rest, const char* why) {
  // Only the diagnostic log reads this; a runaway time word is cut short.
  constexpr std::size_t kShown = 64;
  std::string text = "parsing time \"";
  text.append(date, 10);
  text.append(rest.substr(0, kShown));
  if (rest.size() > kShown) text += "...";
  text += "\": ";
  text += why;
  return text;
}

// One record: `record` is the offset of its "<", `end` the end of its text.
// `newline` is the first newline after the record start (npos if none).
void parseRecord(const char* b, std::size_t record, std::size_t end, std::size_t newline,
                 ViewBatch& out) {
  LogView& v = out.records.emplace_back();
  v.Level = levelOf(b[record + 1]);

  const detail::RecordLayout lay =
      detail::LayOutRecord(b, record, end, newline == npos ? end : newline);

  // The time word less the sender's 6-byte zone offset, after the record's
  // own date: records keep the day they were written on.
  const std::size_t wordStart = record + detail::kRecordStartLength;
  const std::size_t wordLength = lay.wordEnd - wordStart;
  const std::string_view rest(b + wordStart, wordLength > 6 ? wordLength - 6 : 0);
  const char* date = b + record + 4;
  if (const char* why = readTime(date, rest, v.TimeText)) {
    if (out.error.empty()) out.error = timeError(date, rest, why);
  } else {
    v.TimeLength = 19;
  }

  const char* body = b + lay.bodyStart;
  const std::size_t bodyLength = end - lay.bodyStart;
  const detail::TagGroups tags = detail::ScanTagGroups(body, bodyLength);
  if (tags.count < 2) {
    v.JobId = kCommonJob;
    v.Data = std::string_view(body, bodyLength);
    return;
  }
  if (tags.count == 2) {
    v.JobId = tags.group[0];
    v.ServiceName = tags.group[1];
  } else {
    v.FunctionName = tags.group[0];
    v.JobId = tags.group[1];
    v.ServiceName = tags.group[2];
  }
  std::size_t p = tags.end;
  while (p < bodyLength && body[p] == ' ') ++p;
  v.Data = std::string_view(body + p, bodyLength - p);
}

}  // namespace

model::LogData makeLogObject(std::string_view levelChar) {
  model::LogData record;
  if (levelChar.size() == 1) record.Level = levelOf(levelChar[0]);
  return record;
}

constexpr std::size_t kTypicalRecordBytes = 96;

std::size_t RecordBoundaryAfter(std::string_view chunk, std::size_t from, std::size_t bytes) {
  const char* b = chunk.data();
  const std::size_t n = chunk.size();
  if (from >= n || n - from <= bytes) return n;
  const void* nl = std::memchr(b + from + bytes, '\n', n - from - bytes);
  if (nl == nullptr) return n;
  const std::size_t start =
      detail::NextRecordStart(b, n, static_cast<std::size_t>(static_cast<const char*>(nl) - b) + 1);
  return start == npos ? n : start;
}

void ParseLogViews(std::string_view chunk, ViewBatch& out) {
  out.records.clear();
  out.startsWithContinuation = false;
  out.error.clear();

  const char* b = chunk.data();
  const std::size_t n = chunk.size();
  // Room for as many records as a chunk of records of a typical size holds:
  // growing by doubling copied the records again and faulted in fresh
  // memory at each step (a tenth of a busy receiver's time).
  util::ReserveLarge(out.records, n / kTypicalRecordBytes + 1);
  // A newline that ends the chunk is the last record's record end.
  const std::size_t textEnd = (n != 0 && b[n - 1] == '\n') ? n - 1 : n;

  std::size_t start = detail::NextRecordStart(b, n, 0);
  // The text in front of the first record start continues the previous
  // chunk's last record; its final newline was that record's end.
  const std::size_t leadEnd = start == npos ? textEnd : start - (start != 0 ? 1 : 0);
  if (leadEnd != 0) {
    LogView& lead = out.records.emplace_back();
    lead.Data = std::string_view(b, leadEnd);
    out.startsWithContinuation = true;
  }

  while (start != npos) {
    // The next record start is at the start of some later line.
    const std::size_t ts = start + detail::kRecordStartLength;
    const void* nl = ts < n ? std::memchr(b + ts, '\n', n - ts) : nullptr;
    const std::size_t newline =
        nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - b) : npos;
    const std::size_t next = nl ? detail::NextRecordStart(b, n, newline + 1) : npos;
    parseRecord(b, start, next == npos ? textEnd : next - 1, newline, out);
    start = next;
  }
}

ParseResult parsingLogData(std::string_view chunk) {
  ViewBatch views;
  ParseLogViews(chunk, views);
  ParseResult result;
  result.startsWithContinuation = views.startsWithContinuation;
  result.error = std::move(views.error);
  result.batch.reserve(views.records.size());
  for (const LogView& v : views.records) {
    model::LogData& r = result.batch.emplace_back();
    r.Level = v.Level;
    r.JobId = v.JobId;
    r.ServiceName = v.ServiceName;
    r.Time = v.Time();
    r.FunctionName = v.FunctionName;
    r.Data = v.Data;
  }
  return result;
}

}  // namespace lumaxo::ingest
