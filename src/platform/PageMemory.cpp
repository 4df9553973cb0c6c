#include "PageMemory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>

namespace {

std::size_t MappedSize(std::size_t Bytes) {
  return (Bytes + HugePageBytes - 1) / HugePageBytes * HugePageBytes;
}

} // namespace

void* AllocatePages(std::size_t Bytes) {
  if (Bytes == 0)
    return nullptr;
  if (Bytes < LargePageThreshold) {
    void* p = nullptr;
    if (posix_memalign(&p, SmallBufferAlignment, Bytes) != 0)
      return nullptr;
    return std::memset(p, 0, Bytes);
  }
  if (Bytes > SIZE_MAX - 2 * HugePageBytes)
    return nullptr;
  const std::size_t size = MappedSize(Bytes);
  // One page more than needed, so that a 2 MiB boundary lies inside; the ends are given back.
  void* raw = mmap(nullptr, size + HugePageBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED)
    return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + HugePageBytes - 1) & ~(HugePageBytes - 1);
  const std::size_t head = aligned - start;
  if (head > 0)
    munmap(raw, head);
  if (HugePageBytes - head > 0)
    munmap(reinterpret_cast<void*>(aligned + size), HugePageBytes - head);
  void* p = reinterpret_cast<void*>(aligned);
#ifdef MADV_HUGEPAGE
  madvise(p, size, MADV_HUGEPAGE);
#endif
  return p;
}

void FreePages(void* P, std::size_t Bytes) noexcept {
  if (!P)
    return;
  if (Bytes < LargePageThreshold)
    std::free(P);
  else
    munmap(P, MappedSize(Bytes));
}
