/*
 * Gives madvise hints only on whole aligned blocks inside a range: 2 MiB blocks for huge pages
 * where MADV_HUGEPAGE exists, and system pages for MADV_DONTNEED.
 */
#include "util/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace lumaxo::util {

namespace {

// Gives `advice` for the whole `block`-aligned blocks inside [data, data + size).
void adviseWholeBlocks(const void* data, std::size_t size, std::uintptr_t block, int advice) {
  const auto begin = reinterpret_cast<std::uintptr_t>(data);
  // Rounds the start up and the end down to `block`, a power of two: with 2 MiB blocks, 4 MiB at
  // 0x100000 gets advice only on [0x200000, 0x400000).
  const std::uintptr_t first = (begin + block - 1) & ~(block - 1);
  const std::uintptr_t last = (begin + size) & ~(block - 1);
  if (last > first) ::madvise(reinterpret_cast<void*>(first), last - first, advice);
}

}  // namespace

void AdviseHugePages(const void* data, std::size_t size) {
#ifdef MADV_HUGEPAGE
  adviseWholeBlocks(data, size, std::uintptr_t{2} << 20, MADV_HUGEPAGE);
#else
  (void)data;
  (void)size;
#endif
}

void ReleasePages(const void* data, std::size_t size) {
  adviseWholeBlocks(data, size, static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE)),
                    MADV_DONTNEED);
}

}  // namespace lumaxo::util
