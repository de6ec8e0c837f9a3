// UTF-8 checks shared by the JSON writer and reader: both replace each byte
// that is not part of a well-formed sequence with U+FFFD, one per byte, so a
// text written and read back keeps its length in characters.
#pragma once

#include <cstddef>

namespace lumaxo::json::detail {

// Length (2 to 4) of the well-formed UTF-8 sequence of a non-ASCII lead byte
// at p, or 0 when p does not start one (a lone continuation byte, an overlong
// form, a surrogate, a value above U+10FFFF or a sequence cut by `end`).
inline std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const unsigned char lead = p[0];
  const std::size_t left = static_cast<std::size_t>(end - p);
  auto cont = [&](std::size_t i) { return (p[i] & 0xC0) == 0x80; };
  if (lead >= 0xC2 && lead <= 0xDF) {
    return left >= 2 && cont(1) ? 2 : 0;
  }
  if (lead >= 0xE0 && lead <= 0xEF) {
    if (left < 3 || !cont(1) || !cont(2)) return 0;
    if (lead == 0xE0 && p[1] < 0xA0) return 0;   // overlong
    if (lead == 0xED && p[1] >= 0xA0) return 0;  // UTF-16 surrogate
    return 3;
  }
  if (lead >= 0xF0 && lead <= 0xF4) {
    if (left < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
    if (lead == 0xF0 && p[1] < 0x90) return 0;   // overlong
    if (lead == 0xF4 && p[1] >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

}  // namespace lumaxo::json::detail
