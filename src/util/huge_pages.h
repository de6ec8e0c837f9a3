// Memory advice for large buffers: huge pages for ones written once, and
// giving back the pages of one that has gone quiet.
#pragma once

#include <cstddef>

namespace lumaxo::util {

// A buffer smaller than one huge page cannot hold one. From this size on the
// advice pays: a receiving connection's parse and packing buffers, a few
// megabytes each, otherwise cost it much of its time in 4 KiB first-touch
// faults.
inline constexpr std::size_t kHugePagesWorthIt = std::size_t{2} << 20;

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

// Reserves room for `n` elements in `v` (a string or vector), with huge pages
// advised when that is worth it. It grows to at least twice its capacity: a
// buffer reused for needs that creep up (a connection's reads) would else
// move to fresh memory at every step.
template <class Buffer>
void ReserveLarge(Buffer& v, std::size_t n) {
  if (n <= v.capacity()) return;
  v.reserve(n > 2 * v.capacity() ? n : 2 * v.capacity());
  const std::size_t bytes = v.capacity() * sizeof(typename Buffer::value_type);
  if (bytes >= kHugePagesWorthIt) AdviseHugePages(v.data(), bytes);
}

}  // namespace lumaxo::util
