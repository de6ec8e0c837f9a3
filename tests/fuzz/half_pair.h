// What the fuzz targets of the batch readers check in decoded text.
#pragma once

#include <cstddef>
#include <string>

namespace lumaxo::fuzz {

// Half a surrogate pair as the decoder writes it: ED A0..BF xx, which
// well-formed UTF-8 never holds.
inline bool HoldsHalfPair(const std::string& text) {
  for (std::size_t i = 0; i + 1 < text.size(); ++i) {
    if (static_cast<unsigned char>(text[i]) == 0xED &&
        static_cast<unsigned char>(text[i + 1]) >= 0xA0) {
      return true;
    }
  }
  return false;
}

}  // namespace lumaxo::fuzz
