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

// Advises huge pages over Size mapped bytes at P of which a buffer of Bytes (2 MiB or more) uses
// the first: all of
// them, or all but a last page that the buffer fills with less than HugeTailBytes (advised as
// ordinary pages, so that a kept buffer taken for another size gets the advice of its own).
void AdvisePages(void* P, std::size_t Size, std::size_t Bytes) {
#ifdef MADV_HUGEPAGE
  const std::size_t whole = Bytes / HugePageBytes * HugePageBytes;
  const std::size_t huge = Bytes - whole < HugeTailBytes ? whole : Size;
  madvise(P, huge, MADV_HUGEPAGE);
  if (huge < Size)
    madvise(static_cast<char*>(P) + huge, Size - huge, MADV_NOHUGEPAGE);
#else
  (void)P;
  (void)Size;
  (void)Bytes;
#endif
}

// A mapping of Size bytes (a multiple of 2 MiB) on a 2 MiB boundary, or nullptr.
void* MapAligned(std::size_t Size) {
  // One page more than needed, so that a 2 MiB boundary lies inside; the ends are given back.
  void* raw = mmap(nullptr, Size + HugePageBytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED)
    return nullptr;
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + HugePageBytes - 1) & ~(HugePageBytes - 1);
  const std::size_t head = aligned - start;
  if (head > 0)
    munmap(raw, head);
  if (HugePageBytes - head > 0)
    munmap(reinterpret_cast<void*>(aligned + Size), HugePageBytes - head);
  return reinterpret_cast<void*>(aligned);
}

// Buffers from LargePageThreshold up to a 2 MiB page share such pages ("slabs"), in units of
// SlabUnitBytes: a fresh 2 MiB page costs here up to 1 ms to fault in and clear, so the
// half-megabyte buffers of a calculation (an FFT tile's spectrum per worker, the pattern's
// spectrum, a 1024² image and its map) share a few such pages instead of taking one each, and
// stay on 2 MiB pages for the address translation's sake. Freed units are reused first fit; an
// empty slab is kept for the next buffers (at most MaxEmptySlabs of them).
constexpr std::size_t SlabUnitBytes = std::size_t(64) << 10;
constexpr int SlabUnits = static_cast<int>(HugePageBytes / SlabUnitBytes);
constexpr int MaxEmptySlabs = 2;
static_assert(SlabUnits == 32, "a slab's units are the bits of a 32-bit word");

struct TSlab {
  char* Base = nullptr;
  std::uint32_t Used = 0; // bit i: unit i taken
};

struct TSlabs {
  std::mutex Lock;
  std::vector<TSlab> Slabs;
};

TSlabs& Slabs() {
  static TSlabs* slabs = new TSlabs; // never destroyed: buffers may be freed at exit
  return *slabs;
}

bool InSlab(std::size_t Bytes) {
  return Bytes >= LargePageThreshold && Bytes < HugePageBytes;
}

// The units of Bytes, as a run of bits from bit 0.
std::uint32_t SlabRun(std::size_t Bytes) {
  const auto units = static_cast<int>((Bytes + SlabUnitBytes - 1) / SlabUnitBytes);
  return units >= SlabUnits ? ~std::uint32_t(0) : (std::uint32_t(1) << units) - 1;
}

void* TakeFromSlab(std::size_t Bytes) {
  const std::uint32_t run = SlabRun(Bytes);
  TSlabs& slabs = Slabs();
  {
    std::lock_guard<std::mutex> guard(slabs.Lock);
    for (TSlab& slab : slabs.Slabs)
      for (int at = 0; at < SlabUnits && (run << at) >> at == run; ++at)
        if ((slab.Used & (run << at)) == 0) {
          slab.Used |= run << at;
          return slab.Base + static_cast<std::size_t>(at) * SlabUnitBytes;
        }
  }
  void* p = MapAligned(HugePageBytes);
  if (!p)
    return nullptr;
  AdvisePages(p, HugePageBytes, HugePageBytes);
  std::lock_guard<std::mutex> guard(slabs.Lock);
  try {
    slabs.Slabs.push_back({static_cast<char*>(p), run});
  } catch (const std::bad_alloc&) {
    munmap(p, HugePageBytes);
    return nullptr;
  }
  return p;
}

void GiveToSlab(void* P, std::size_t Bytes) {
  const auto address = reinterpret_cast<std::uintptr_t>(P);
  char* base = reinterpret_cast<char*>(address & ~(HugePageBytes - 1));
  const auto at = static_cast<int>((address & (HugePageBytes - 1)) / SlabUnitBytes);
  const std::uint32_t run = SlabRun(Bytes) << at;
  char* dropped = nullptr;
  {
    TSlabs& slabs = Slabs();
    std::lock_guard<std::mutex> guard(slabs.Lock);
    int empty = 0;
    for (const TSlab& slab : slabs.Slabs)
      empty += slab.Used == 0;
    for (std::size_t i = 0; i < slabs.Slabs.size(); ++i) {
      TSlab& slab = slabs.Slabs[i];
      if (slab.Base != base)
        continue;
      slab.Used &= ~run;
      if (slab.Used == 0 && empty >= MaxEmptySlabs) {
        dropped = slab.Base;
        slabs.Slabs.erase(slabs.Slabs.begin() + static_cast<std::ptrdiff_t>(i));
      }
      break;
    }
  }
  if (dropped)
    munmap(dropped, HugePageBytes);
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
  if (InSlab(Bytes)) {
    void* p = TakeFromSlab(Bytes);
    return p ? std::memset(p, 0, Bytes) : nullptr;
  }
  if (Bytes > SIZE_MAX - 2 * HugePageBytes)
    return nullptr;
  const std::size_t size = MappedSize(Bytes);
  if (void* kept = TakeKept(size)) {
    AdvisePages(kept, size, Bytes);
    return std::memset(kept, 0, Bytes);
  }
  void* p = MapAligned(size);
  if (p)
    AdvisePages(p, size, Bytes);
  return p;
}

void FreePages(void* P, std::size_t Bytes) noexcept {
  if (!P)
    return;
  if (Bytes < LargePageThreshold)
    std::free(P);
  else if (InSlab(Bytes))
    GiveToSlab(P, Bytes);
  else
    Keep(P, MappedSize(Bytes));
}
