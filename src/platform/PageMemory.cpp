#include "PageMemory.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/mman.h>
#include <utility>
#include <vector>

namespace {

std::size_t MappedSize(std::size_t Bytes) {
  return (Bytes + HugePageBytes - 1) / HugePageBytes * HugePageBytes;
}

// Large buffers freed last, kept mapped for the next ones of their size: work repeated on images
// of one size (a batch, the Python module, the window) then clears pages it has rather than
// having the kernel fault in and clear fresh ones, which costs several times more. A request of
// another size drops them all before it maps, so that keeping them never raises the peak of
// what the buffers take.
constexpr std::size_t MaxKeptBuffers = 8;
constexpr std::size_t MaxKeptBytes = std::size_t(64) << 20;

struct TKeptPages {
  std::mutex Lock;
  std::vector<std::pair<void*, std::size_t>> Buffers; // address, mapped size
  std::size_t Bytes = 0;
};

TKeptPages& Kept() {
  static TKeptPages* kept = new TKeptPages; // never destroyed: buffers may be freed at exit
  return *kept;
}

// A kept buffer of exactly Size mapped bytes, or nullptr after dropping every kept one.
void* TakeKept(std::size_t Size) {
  std::vector<std::pair<void*, std::size_t>> dropped;
  {
    TKeptPages& kept = Kept();
    std::lock_guard<std::mutex> guard(kept.Lock);
    for (std::size_t i = kept.Buffers.size(); i-- > 0;)
      if (kept.Buffers[i].second == Size) {
        void* p = kept.Buffers[i].first;
        kept.Buffers.erase(kept.Buffers.begin() + static_cast<std::ptrdiff_t>(i));
        kept.Bytes -= Size;
        return p;
      }
    dropped.swap(kept.Buffers);
    kept.Bytes = 0;
  }
  for (const auto& [p, size] : dropped)
    munmap(p, size);
  return nullptr;
}

// Keeps a freed buffer of Size mapped bytes, the oldest going where there would be too many.
void Keep(void* P, std::size_t Size) {
  std::vector<std::pair<void*, std::size_t>> dropped;
  {
    TKeptPages& kept = Kept();
    std::lock_guard<std::mutex> guard(kept.Lock);
    kept.Buffers.emplace_back(P, Size);
    kept.Bytes += Size;
    while (kept.Buffers.size() > MaxKeptBuffers || kept.Bytes > MaxKeptBytes) {
      dropped.push_back(kept.Buffers.front());
      kept.Bytes -= kept.Buffers.front().second;
      kept.Buffers.erase(kept.Buffers.begin());
    }
  }
  for (const auto& [p, size] : dropped)
    munmap(p, size);
}

// The last 2 MiB page of a buffer that fills only a little of it is left to 4 KiB pages: a fresh
// 2 MiB page costs as much time as some 40 fresh 4 KiB ones (0.2 ms against 5 us each, measured
// here) and as much memory as 512 of them. An FFT tile's spectrum of 512 x 257 values takes 2 MiB
// and 24 KiB; on whole huge pages it would hold 4 MiB.
constexpr std::size_t HugeTailBytes = std::size_t(160) << 10;

// Advises huge pages over Size mapped bytes at P of which a buffer of Bytes uses the first: all of
// them, or all but a last page that the buffer fills with less than HugeTailBytes (advised as
// ordinary pages, so that a kept buffer taken for another size gets the advice of its own).
void AdvisePages(void* P, std::size_t Size, std::size_t Bytes) {
#ifdef MADV_HUGEPAGE
  const std::size_t whole = Bytes / HugePageBytes * HugePageBytes;
  const std::size_t huge = whole > 0 && Bytes - whole < HugeTailBytes ? whole : Size;
  madvise(P, huge, MADV_HUGEPAGE);
  if (huge < Size)
    madvise(static_cast<char*>(P) + huge, Size - huge, MADV_NOHUGEPAGE);
#else
  (void)P;
  (void)Size;
  (void)Bytes;
#endif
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
  if (void* kept = TakeKept(size)) {
    AdvisePages(kept, size, Bytes);
    return std::memset(kept, 0, Bytes);
  }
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
  AdvisePages(p, size, Bytes);
  return p;
}

void FreePages(void* P, std::size_t Bytes) noexcept {
  if (!P)
    return;
  if (Bytes < LargePageThreshold)
    std::free(P);
  else
    Keep(P, MappedSize(Bytes));
}
