// Memory advice for large buffers: huge pages for ones written once, and
// giving back the pages of one that has gone quiet.
#pragma once

#include <cstddef>
#include <string>

namespace lumaxo::util {

// Below this size a buffer's page faults cost too little to bother.
inline constexpr std::size_t kHugePagesWorthIt = std::size_t{32} << 20;

// Filling hundreds of megabytes of fresh memory page by page costs more than
// reading or parsing into it on some systems: each first touch of a 4 KiB
// page is a fault. Asks for huge pages on the whole 2 MiB blocks inside
// [data, data + size), which cuts the faults 512-fold. Advice only: where the
// system declines it, nothing changes.
void AdviseHugePages(const void* data, std::size_t size);

// Gives back the whole pages inside [data, data + size) that a burst
// touched; the memory stays usable, and the next write faults in fresh zero
// pages.
void ReleasePages(const void* data, std::size_t size);

// Reserves `size` bytes in `buffer`, with huge pages advised when that is
// worth it.
void ReserveLarge(std::string& buffer, std::size_t size);

}  // namespace lumaxo::util
