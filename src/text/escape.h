// The \uXXXX escapes of JSON and script text (lower-case hex).
//
//   AppendUnitEscape       0x1F      => \u001f
//   AppendCodePointEscape  U+1F600   => \ud83d\ude00
#pragma once

#include <cstdint>
#include <string>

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

}  // namespace lumaxo::text
