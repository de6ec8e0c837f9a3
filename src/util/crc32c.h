// CRC-32C (Castagnoli), the checksum of the session store's frames: it finds
// every burst of up to 32 flipped bits and, unlike CRC-32, has an instruction
// of its own on x86-64 (SSE 4.2), which is used when the processor has it.
//
//   Crc32c("123456789") => 0xE3069283
#pragma once

#include <cstdint>
#include <string_view>

namespace lumaxo::util {

// The checksum of `bytes`, or of `bytes` following text whose checksum was
// `previous` (so a text may be summed in pieces).
std::uint32_t Crc32c(std::string_view bytes, std::uint32_t previous = 0);
// The same without the processor's instruction, eight bytes a step through
// tables: what a processor without it gets, and what the tests hold the
// instruction to.
std::uint32_t Crc32cPortable(std::string_view bytes, std::uint32_t previous = 0);

}  // namespace lumaxo::util
