// UTF-8 as the whole program reads it: strict (no overlong forms, no
// surrogates, nothing above U+10FFFF), and a byte that does not belong to a
// well-formed sequence counts as one character of its own (U+FFFD).
//
//   "é" C3 A9        => length 2, U+00E9
//   C0 80 (overlong) => length 0 (each byte is U+FFFD)
//   ED A0 80         => length 0 (a surrogate)
//   E2 82 (cut)      => length 0; IncompleteTail says 2 bytes wait for more
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumaxo::text {

// Length of the sequence that lead byte `c` announces: 1 for ASCII, 2 to 4,
// or 0 for a byte that cannot start one.
inline std::size_t Utf8LeadLength(unsigned char c) {
  if (c < 0x80) return 1;
  if (c < 0xC2) return 0;
  if (c < 0xE0) return 2;
  if (c < 0xF0) return 3;
  if (c < 0xF5) return 4;
  return 0;
}

// Whether `c` may follow `lead` as the second byte of a sequence.
inline bool Utf8SecondOk(unsigned char lead, unsigned char c) {
  switch (lead) {
    case 0xE0:
      return c >= 0xA0 && c <= 0xBF;  // shorter forms are overlong
    case 0xED:
      return c >= 0x80 && c <= 0x9F;  // higher ones are surrogates
    case 0xF0:
      return c >= 0x90 && c <= 0xBF;  // shorter forms are overlong
    case 0xF4:
      return c >= 0x80 && c <= 0x8F;  // higher ones pass U+10FFFF
    default:
      return c >= 0x80 && c <= 0xBF;
  }
}

// How many of the `avail` bytes at `p` form a valid beginning of the sequence
// that p[0] starts (at most its full length; 0 for a byte that starts none).
inline std::size_t Utf8ValidPrefix(const unsigned char* p, std::size_t avail) {
  const std::size_t len = Utf8LeadLength(p[0]);
  if (len <= 1) return len;
  std::size_t k = 1;
  while (k < len && k < avail) {
    const bool ok = k == 1 ? Utf8SecondOk(p[0], p[1]) : (p[k] & 0xC0) == 0x80;
    if (!ok) break;
    ++k;
  }
  return k;
}

// Length (2 to 4) of the well-formed sequence of a non-ASCII lead byte at
// `p`, or 0 when p does not start one before `end`.
inline std::size_t Utf8SequenceLength(const unsigned char* p, const unsigned char* end) {
  const std::size_t len = Utf8LeadLength(p[0]);
  if (len < 2 || static_cast<std::size_t>(end - p) < len || !Utf8SecondOk(p[0], p[1])) return 0;
  if (len >= 3 && (p[2] & 0xC0) != 0x80) return 0;
  if (len == 4 && (p[3] & 0xC0) != 0x80) return 0;
  return len;
}

// Whether all of `text` is well-formed UTF-8.
inline bool IsUtf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    const std::size_t n = Utf8SequenceLength(p, end);
    if (n == 0) return false;
    p += n;
  }
  return true;
}

// The code point of a well-formed sequence of `len` bytes at `p` (a length
// Utf8SequenceLength gave).
inline std::uint32_t Utf8CodePoint(const unsigned char* p, std::size_t len) {
  std::uint32_t cp = len == 2 ? (p[0] & 0x1Fu) : len == 3 ? (p[0] & 0x0Fu) : (p[0] & 0x07u);
  for (std::size_t i = 1; i < len; ++i) cp = (cp << 6) | (p[i] & 0x3Fu);
  return cp;
}

// Width of the character at `p`: its sequence length when whole and valid,
// else 1.
inline std::size_t Utf8Width(const char* p, std::size_t avail) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const std::size_t len = Utf8LeadLength(u[0]);
  if (len <= 1) return 1;
  return Utf8ValidPrefix(u, avail) == len ? len : 1;
}

// Number of bytes at the end of [0, n) that begin a valid multi-byte
// character still missing its last bytes (0 to 3).
inline std::size_t Utf8IncompleteTail(const char* b, std::size_t n) {
  const auto* u = reinterpret_cast<const unsigned char*>(b);
  for (std::size_t k = 1; k <= 3 && k <= n; ++k) {
    const std::size_t len = Utf8LeadLength(u[n - k]);
    if (len >= 2) {
      return (len > k && Utf8ValidPrefix(u + n - k, k) == k) ? k : 0;
    }
    if (u[n - k] < 0x80) return 0;  // ASCII: nothing open behind it
  }
  return 0;
}

// Start of the character that ends at byte end-1 (end > 0).
inline std::size_t Utf8CharStartBefore(const char* b, std::size_t end) {
  const auto* u = reinterpret_cast<const unsigned char*>(b);
  for (std::size_t k = 2; k <= 4 && k <= end; ++k) {
    const std::size_t len = Utf8LeadLength(u[end - k]);
    if (len == k && Utf8ValidPrefix(u + end - k, k) == k) return end - k;
    if (len != 0) break;  // ASCII or another lead: no longer sequence ends here
  }
  return end - 1;
}

// Appends code point `cp` (below U+110000) as UTF-8.
inline void AppendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace lumaxo::text
