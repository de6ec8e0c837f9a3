/*
 * Computes CRC-32C, using the SSE4.2 crc32 instruction when an x86-64 CPU has it and otherwise a
 * slicing-by-eight table method whose tables are built at compile time. Both paths work on the
 * inverted running value, and `previous` is the result of an earlier call, so feeding bytes in
 * pieces gives the same value as one call over them all. Crc32cPortable always takes the table
 * path, so the two paths can be compared on the same input.
 */
#include "util/crc32c.h"

#include <array>
#include <cstring>

namespace lumaxo::util {
namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78u;  // reflected Castagnoli

// Eight tables: the software path takes eight bytes a step.
using Tables = std::array<std::array<std::uint32_t, 256>, 8>;

// t[0][i] is the CRC of byte i alone; t[k][i] is that value carried through k more zero bytes, so
// t[k] handles a byte lying k bytes before the end of an eight-byte step.
constexpr Tables makeTables() {
  Tables t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? (c >> 1) ^ kPolynomial : c >> 1;
    t[0][i] = c;
  }
  for (std::size_t i = 0; i < 256; ++i) {
    for (std::size_t k = 1; k < 8; ++k) t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xFFu];
  }
  return t;
}

constexpr Tables kTables = makeTables();

std::uint32_t softwareCrc(const unsigned char* p, std::size_t n, std::uint32_t crc) {
  while (n >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);  // little-endian, as every target of this program
    // XOR folds the running CRC into the first four bytes; each byte then goes through the table
    // for its distance from the end of the step.
    word ^= crc;
    crc = kTables[7][word & 0xFFu] ^ kTables[6][(word >> 8) & 0xFFu] ^
          kTables[5][(word >> 16) & 0xFFu] ^ kTables[4][(word >> 24) & 0xFFu] ^
          kTables[3][(word >> 32) & 0xFFu] ^ kTables[2][(word >> 40) & 0xFFu] ^
          kTables[1][(word >> 48) & 0xFFu] ^ kTables[0][word >> 56];
    p += 8;
    n -= 8;
  }
  while (n-- > 0) crc = (crc >> 8) ^ kTables[0][(crc ^ *p++) & 0xFFu];
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t hardwareCrc(const unsigned char* p, std::size_t n,
                                                            std::uint32_t crc) {
  std::uint64_t c = crc;
  while (n >= 8) {
    std::uint64_t word = 0;
    std::memcpy(&word, p, 8);
    // The instruction uses the same Castagnoli polynomial and takes eight bytes per step; only the
    // low 32 bits carry the CRC.
    c = __builtin_ia32_crc32di(c, word);
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<std::uint32_t>(c);
  while (n-- > 0) c32 = __builtin_ia32_crc32qi(c32, *p++);
  return c32;
}

bool hasHardwareCrc() {
  // The static is initialized once, so the CPU is queried only on the first call.
  static const bool kHas = __builtin_cpu_supports("sse4.2") != 0;
  return kHas;
}
#endif

}  // namespace

std::uint32_t Crc32c(std::string_view bytes, std::uint32_t previous) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  // Undoing the final inversion of `previous` resumes the running value; for a first call,
  // previous 0 gives the standard initial value of all ones.
  const std::uint32_t crc = ~previous;
#if defined(__x86_64__)
  if (hasHardwareCrc()) return ~hardwareCrc(p, bytes.size(), crc);
#endif
  return ~softwareCrc(p, bytes.size(), crc);
}

std::uint32_t Crc32cPortable(std::string_view bytes, std::uint32_t previous) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  return ~softwareCrc(p, bytes.size(), ~previous);
}

}  // namespace lumaxo::util
