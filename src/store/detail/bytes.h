// The store's files hold their numbers little-endian, as this machine does
// (the store is read back only where it was written); and the reports of
// what was skipped count bytes with separators. Shared by the segment, index
// and session readers.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace lumaxo::store::detail {

inline void PutU32(std::string& out, std::uint32_t v) {
  char b[4];
  std::memcpy(b, &v, 4);
  out.append(b, 4);
}

inline void PutU64(std::string& out, std::uint64_t v) {
  char b[8];
  std::memcpy(b, &v, 8);
  out.append(b, 8);
}

// The u32 or u64 at byte `at` of `s` (which holds it).
inline std::uint32_t U32At(std::string_view s, std::uint64_t at) {
  std::uint32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

inline std::uint64_t U64At(std::string_view s, std::uint64_t at) {
  std::uint64_t v = 0;
  std::memcpy(&v, s.data() + at, 8);
  return v;
}

//   1234567 => "1,234,567"
inline std::string WithSeparators(std::uint64_t n) {
  std::string digits = std::to_string(n);
  for (int at = static_cast<int>(digits.size()) - 3; at > 0; at -= 3) {
    digits.insert(static_cast<std::size_t>(at), ",");
  }
  return digits;
}

}  // namespace lumaxo::store::detail
