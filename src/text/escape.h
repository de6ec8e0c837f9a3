// The \uXXXX escapes of JSON and script text (lower-case hex).
//
//   AppendUnitEscape       0x1F      => \u001f
//   AppendCodePointEscape  U+1F600   => \ud83d\ude00
//   AppendCharEscape       C3 A9     => \u00e9      (2 bytes, 1 unit)
//   AppendCharEscape       F0 9F 98 80 => \ud83d\ude00 (4 bytes, 2 units)
//   AppendCharEscape       FF        => \ufffd      (1 byte, 1 unit)
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "text/utf8.h"

namespace lumaxo::text {

inline constexpr char kLowerHex[] = "0123456789abcdef";

// \uXXXX for one UTF-16 unit.
inline void AppendUnitEscape(std::string& out, unsigned unit) {
  const char escape[6] = {'\\',
                          'u',
                          kLowerHex[(unit >> 12) & 0xF],
                          kLowerHex[(unit >> 8) & 0xF],
                          kLowerHex[(unit >> 4) & 0xF],
                          kLowerHex[unit & 0xF]};
  out.append(escape, 6);
}

// The code point as \uXXXX, or as a surrogate pair above U+FFFF. Returns the
// number of UTF-16 units written (1 or 2).
inline unsigned AppendCodePointEscape(std::string& out, std::uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    AppendUnitEscape(out, 0xD800 + (cp >> 10));
    AppendUnitEscape(out, 0xDC00 + (cp & 0x3FF));
    return 2;
  }
  AppendUnitEscape(out, cp);
  return 1;
}

// What AppendCharEscape read and wrote.
struct CharEscape {
  std::size_t bytes;  // of the input, 1 to 4
  unsigned units;     // UTF-16 units written, 1 or 2
};

// The character that starts at the non-ASCII byte `p` as escapes: a
// well-formed sequence as its code point, a byte that starts none before
// `end` as \ufffd (that byte alone; what follows is a character of its own).
// This is how every ASCII-only text of the program spells non-ASCII.
inline CharEscape AppendCharEscape(std::string& out, const unsigned char* p,
                                   const unsigned char* end) {
  const std::size_t n = Utf8SequenceLength(p, end);
  if (n == 0) {
    AppendUnitEscape(out, 0xFFFD);
    return {1, 1};
  }
  return {n, AppendCodePointEscape(out, Utf8CodePoint(p, n))};
}

}  // namespace lumaxo::text
