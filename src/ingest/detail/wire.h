// The pieces of the log wire format that both the record parser and the
// receiver's read carry need: where records start, where a record's head ends,
// its leading tag groups, and UTF-8 character boundaries. The carry must judge
// "is this record's layout settled yet?" by exactly the rules the parser then
// applies, so both use these functions.
#pragma once

#include <cstddef>
#include <cstring>
#include <string_view>

#include "text/utf8.h"

namespace lumaxo::ingest::detail {

inline constexpr std::size_t npos = static_cast<std::size_t>(-1);

// "<", a level byte, "> " and a date "YYYY-MM-DD".
inline constexpr std::size_t kRecordStartLength = 14;

// Tag groups must close within this many characters of the body.
inline constexpr std::size_t kTagWindowChars = 200;

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Whether byte `i` of the record-start pattern may be `c`. The level byte is
// any byte but a newline: a newline there would be a line end, and the start
// would then straddle two lines.
inline bool FitsRecordStart(std::size_t i, char c) {
  switch (i) {
    case 0:
      return c == '<';
    case 1:
      return c != '\n';
    case 2:
      return c == '>';
    case 3:
      return c == ' ';
    case 8:
    case 11:
      return c == '-';
    default:
      return IsDigit(c);
  }
}

// A whole record start at `p` (`avail` bytes readable). The caller makes sure
// `p` is at a line start.
inline bool IsRecordStartAt(const char* p, std::size_t avail) {
  if (avail < kRecordStartLength || p[0] != '<') return false;
  for (std::size_t i = 1; i < kRecordStartLength; ++i) {
    if (!FitsRecordStart(i, p[i])) return false;
  }
  return true;
}

// `len` bytes (1..13) that a record start could still grow out of.
inline bool IsRecordStartPrefix(const char* p, std::size_t len) {
  if (len == 0 || len >= kRecordStartLength) return false;
  for (std::size_t i = 0; i < len; ++i) {
    if (!FitsRecordStart(i, p[i])) return false;
  }
  return true;
}

// First record start at or after the line start `from` in [0, n).
inline std::size_t NextRecordStart(const char* b, std::size_t n, std::size_t from) {
  while (from < n) {
    if (IsRecordStartAt(b + from, n - from)) return from;
    const void* nl = std::memchr(b + from, '\n', n - from);
    if (nl == nullptr) return npos;
    from = static_cast<std::size_t>(static_cast<const char*>(nl) - b) + 1;
  }
  return npos;
}

// Last newline in [lo, end), or npos (memrchr is not portable).
inline std::size_t LastNewline(const char* b, std::size_t lo, std::size_t end) {
  while (end > lo) {
    if (b[--end] == '\n') return end;
  }
  return npos;
}

// ---- UTF-8: the program's one decoder (a bad byte is one character) ----

using text::Utf8CharStartBefore;
using text::Utf8IncompleteTail;
using text::Utf8Width;

// Byte offset just past the first `chars` characters of [0, n), or n when
// there are fewer; `reached` tells which.
inline std::size_t Utf8OffsetOfChars(const char* s, std::size_t n, std::size_t chars,
                                     bool& reached) {
  std::size_t off = 0;
  std::size_t count = 0;
  while (off < n && count < chars) {
    const auto c = static_cast<unsigned char>(s[off]);
    off += c < 0x80 ? 1 : Utf8Width(s + off, n - off);
    ++count;
  }
  reached = count == chars;
  return off;
}

// ---- record layout ----

// Where the parts of one record stand, as offsets into the chunk. `record` is
// the offset of its "<"; `end` the end of its text (its record end excluded).
struct RecordLayout {
  std::size_t wordEnd = 0;    // end of the time word (starts after the date)
  std::size_t bodyStart = 0;  // first byte of the body
  bool headEndFound = false;  // "]: " on the first line
  bool firstLineEnded = false;
};

// `newline` is the first newline after the record start if the caller knows
// it (any value >= end when there is none before `end`), else npos.
inline RecordLayout LayOutRecord(const char* b, std::size_t record, std::size_t end,
                                 std::size_t newline = npos) {
  RecordLayout lay;
  const std::size_t ts = record + kRecordStartLength;
  if (newline == npos) {
    const void* nl = std::memchr(b + ts, '\n', end - ts);
    newline = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - b) : end;
  }
  const std::size_t lineEnd = newline < end ? newline : end;
  lay.firstLineEnded = newline < end;

  // The head ends at the first "]: " of the first line.
  std::size_t headEnd = npos;
  for (std::size_t p = ts; p + 3 <= lineEnd;) {
    const void* br = std::memchr(b + p, ']', lineEnd - p);
    if (br == nullptr) break;
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(br) - b);
    if (at + 3 <= lineEnd && b[at + 1] == ':' && b[at + 2] == ' ') {
      headEnd = at;
      break;
    }
    p = at + 1;
  }
  lay.headEndFound = headEnd != npos;

  const std::size_t wordLimit = lay.headEndFound ? headEnd : lineEnd;
  const void* sp = std::memchr(b + ts, ' ', wordLimit - ts);
  lay.wordEnd = sp ? static_cast<std::size_t>(static_cast<const char*>(sp) - b) : wordLimit;

  if (lay.headEndFound) {
    lay.bodyStart = headEnd + 3;
  } else {
    // No head end: the head is the time word alone and the message follows
    // the blanks after it, so no text is lost.
    std::size_t p = lay.wordEnd;
    while (p < end && b[p] == ' ') ++p;
    lay.bodyStart = p;
  }
  return lay;
}

// The leading run of bracket groups of a body.
struct TagGroups {
  int count = 0;              // 0..3
  std::string_view group[3];  // their texts, without brackets
  std::size_t end = 0;        // offset just past the last group's "]"
  bool needMore = false;      // the body, if it grew, could give other groups
};

inline TagGroups ScanTagGroups(const char* s, std::size_t n) {
  TagGroups t;
  if (n == 0) {
    t.needMore = true;  // a "[" may still come
    return t;
  }
  if (s[0] != '[') return t;

  // The window of kTagWindowChars characters, computed only when a group
  // reaches past the first kTagWindowChars bytes (chars never outnumber
  // bytes, so those are always inside).
  bool windowKnown = n < kTagWindowChars;
  bool windowFull = false;  // the body already has a whole window
  std::size_t window = n;
  auto knowWindow = [&] {
    if (!windowKnown) {
      window = Utf8OffsetOfChars(s, n, kTagWindowChars, windowFull);
      windowKnown = true;
    }
  };

  std::size_t pos = 0;
  while (t.count < 3 && pos < n && s[pos] == '[') {
    const std::size_t from = pos + 1;
    const std::size_t quick = n < kTagWindowChars ? n : kTagWindowChars;
    const void* close = from < quick ? std::memchr(s + from, ']', quick - from) : nullptr;
    if (close == nullptr && quick < n) {
      knowWindow();
      const std::size_t lo = from > quick ? from : quick;
      if (lo < window) close = std::memchr(s + lo, ']', window - lo);
    }
    if (close == nullptr) {
      knowWindow();
      t.needMore = !windowFull;  // the "]" may still come in time
      break;
    }
    const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(close) - s);
    t.group[t.count++] = std::string_view(s + from, at - from);
    pos = at + 1;
  }
  t.end = pos;
  if (t.needMore) return t;

  if (pos == n && t.count < 3) {
    knowWindow();
    if (!windowFull) t.needMore = true;  // another group may follow
  }
  if (t.count >= 2) {
    std::size_t p = pos;
    while (p < n && s[p] == ' ') ++p;
    if (p == n) t.needMore = true;  // the message's leading blanks may go on
  }
  return t;
}

}  // namespace lumaxo::ingest::detail
