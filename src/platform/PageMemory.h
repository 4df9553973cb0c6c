#pragma once
// Large zeroed buffers on 2 MiB pages where the system grants them.
//
// On the machines this runs on, a fresh 4 KiB page costs a fault of some 20 us and every later
// miss of the address translation caches is slow as well: a fresh 16 MiB buffer takes 70 ms or
// more to fill, against 2 ms on transparent huge pages. Buffers of 2 MiB or more are therefore
// mapped on their own, aligned to 2 MiB, rounded up to whole 2 MiB pages and advised as huge pages
// (only advice: ordinary pages where the system refuses), but for a last 2 MiB page of which the
// buffer uses only a little, left to ordinary pages. Buffers from LargePageThreshold up to 2 MiB
// share such pages, aligned to 64 KiB. Smaller buffers come from the heap, aligned to
// SmallBufferAlignment (a cache line, as FFTW aligns).

#include <cstddef>
#include <memory>

constexpr std::size_t HugePageBytes = std::size_t(2) << 20;
constexpr std::size_t LargePageThreshold = std::size_t(512) << 10;
constexpr std::size_t SmallBufferAlignment = 64;

// Bytes zeroed bytes, aligned to SmallBufferAlignment (64 KiB from LargePageThreshold, 2 MiB from
// 2 MiB); nullptr when the memory cannot be had. Bytes = 0 gives nullptr.
[[nodiscard]] void* AllocatePages(std::size_t Bytes);
// Frees what AllocatePages(Bytes) returned (the same Bytes); nullptr is ignored.
void FreePages(void* P, std::size_t Bytes) noexcept;

// Owner of one such buffer.
struct TPageDeleter {
  std::size_t Bytes = 0;
  void operator()(void* P) const noexcept { FreePages(P, Bytes); }
};
template <typename T> using TPageBuffer = std::unique_ptr<T, TPageDeleter>;

// Count zeroed values of T (a trivial type) on pages as above; raises std::bad_alloc when the
// memory cannot be had. Count = 0 gives an empty buffer.
template <typename T> TPageBuffer<T> MakePageBuffer(std::size_t Count) {
  const std::size_t bytes = sizeof(T) * Count;
  if (bytes == 0)
    return TPageBuffer<T>(nullptr, TPageDeleter{0});
  void* p = AllocatePages(bytes);
  if (!p)
    throw std::bad_alloc();
  return TPageBuffer<T>(static_cast<T*>(p), TPageDeleter{bytes});
}
