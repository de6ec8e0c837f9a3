/*
 * Rounds a range inward to whole 2 MiB blocks before madvise, and reserves strings with that
 * advice once their capacity reaches kHugePagesWorthIt.
 */
#include "common/util/huge_pages.h"

#include <sys/mman.h>

#include <cstdint>

namespace lumaxo::util {

void AdviseHugePages(const void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // For example, begin 0x201000 with size 5 MiB gives first 0x400000 and last 0x600000, so one
  // block is advised.
  const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (begin + size) & ~(kHuge - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

void ReserveLarge(std::string& buffer, std::size_t size) {
  buffer.reserve(size);
  if (buffer.capacity() >= kHugePagesWorthIt) AdviseHugePages(buffer.data(), buffer.capacity());
}

}  // namespace lumaxo::util
