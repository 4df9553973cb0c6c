#include "PageMemory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

// Small buffers come from the heap, medium ones from shared 2 MiB pages, large ones from their own
// mapping on 2 MiB boundaries; all zeroed, aligned for FFTW and writable to their last byte.
TEST(PageMemory, BuffersAreZeroedAlignedAndWholeOnBothSidesOfTheThreshold) {
  for (const std::size_t bytes : {std::size_t(1), std::size_t(4095), LargePageThreshold - 1,
                                  LargePageThreshold, HugePageBytes + 1, 3 * HugePageBytes}) {
    TPageBuffer<std::uint8_t> buffer = MakePageBuffer<std::uint8_t>(bytes);
    ASSERT_NE(buffer.get(), nullptr) << bytes;
    const auto address = reinterpret_cast<std::uintptr_t>(buffer.get());
    EXPECT_EQ(address % SmallBufferAlignment, 0u) << bytes;
    if (bytes >= HugePageBytes) {
      EXPECT_EQ(address % HugePageBytes, 0u) << bytes;
    } else if (bytes >= LargePageThreshold) {
      EXPECT_EQ(address % (std::size_t(64) << 10), 0u) << bytes;
    }
    bool zero = true;
    for (std::size_t i = 0; i < bytes; i += 4093)
      zero = zero && buffer.get()[i] == 0;
    EXPECT_TRUE(zero && buffer.get()[bytes - 1] == 0) << bytes;
    std::memset(buffer.get(), 0xA5, bytes);
  }
  EXPECT_EQ(MakePageBuffer<double>(0).get(), nullptr);
  EXPECT_EQ(AllocatePages(0), nullptr);
  FreePages(nullptr, 12345); // nothing to free
}

// A large buffer freed is kept for the next request of its size, which gets it back cleared.
TEST(PageMemory, AFreedLargeBufferComesBackZeroedForItsSize) {
  for (const std::size_t bytes : {LargePageThreshold, HugePageBytes + 1, 3 * HugePageBytes}) {
    std::uint8_t* first = nullptr;
    {
      TPageBuffer<std::uint8_t> buffer = MakePageBuffer<std::uint8_t>(bytes);
      first = buffer.get();
      std::memset(buffer.get(), 0xA5, bytes);
    }
    TPageBuffer<std::uint8_t> again = MakePageBuffer<std::uint8_t>(bytes);
    EXPECT_EQ(again.get(), first) << bytes;
    std::size_t dirty = 0;
    for (std::size_t i = 0; i < bytes; ++i)
      dirty += again.get()[i] != 0;
    EXPECT_EQ(dirty, 0u) << bytes;
  }
}

// A buffer that fills only a little of its last 2 MiB page leaves that page to ordinary pages:
// written whole, nothing of the mapping past its end is in memory, as it would be had the last
// page been a huge one (where the system grants no huge pages, nothing is either).
TEST(PageMemory, ALittleOverWholeHugePagesTakesNoHugePageForTheRest) {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  const std::size_t bytes = HugePageBytes + (std::size_t(24) << 10);
  TPageBuffer<std::uint8_t> buffer = MakePageBuffer<std::uint8_t>(bytes);
  std::memset(buffer.get(), 0x5A, bytes);
  const std::size_t used = (bytes + page - 1) / page * page;
  const std::size_t rest = 2 * HugePageBytes - used;
  std::vector<unsigned char> resident(rest / page);
  ASSERT_EQ(mincore(buffer.get() + used, rest, resident.data()), 0);
  std::size_t inMemory = 0;
  for (const unsigned char r : resident)
    inMemory += r & 1;
  EXPECT_EQ(inMemory, 0u);
}

// Medium buffers share 2 MiB pages: three of half a megabyte lie in one, apart, each zeroed and
// its own; a freed one's units go to the next buffer that fits, cleared, and a buffer too large
// for what is left of a page takes another.
TEST(PageMemory, MediumBuffersShareTwoMegabytePagesWithoutOverlapping) {
  const std::size_t sizes[] = {528 << 10, 537 << 10, 528 << 10};
  std::vector<TPageBuffer<std::uint8_t>> buffers;
  for (const std::size_t bytes : sizes) {
    buffers.push_back(MakePageBuffer<std::uint8_t>(bytes));
    ASSERT_NE(buffers.back().get(), nullptr);
  }
  const auto page = [](const void* P) {
    return reinterpret_cast<std::uintptr_t>(P) / HugePageBytes;
  };
  EXPECT_EQ(page(buffers[0].get()), page(buffers[1].get()));
  EXPECT_EQ(page(buffers[1].get()), page(buffers[2].get()));
  for (std::size_t i = 0; i < buffers.size(); ++i)
    std::memset(buffers[i].get(), int(0x10 + i), sizes[i]);
  for (std::size_t i = 0; i < buffers.size(); ++i) {
    std::size_t wrong = 0;
    for (std::size_t j = 0; j < sizes[i]; ++j)
      wrong += buffers[i].get()[j] != 0x10 + i;
    EXPECT_EQ(wrong, 0u) << i;
  }
  std::uint8_t* middle = buffers[1].get();
  buffers[1].reset();
  TPageBuffer<std::uint8_t> again = MakePageBuffer<std::uint8_t>(512 << 10);
  EXPECT_EQ(again.get(), middle);
  std::size_t dirty = 0;
  for (std::size_t j = 0; j < (512 << 10); ++j)
    dirty += again.get()[j] != 0;
  EXPECT_EQ(dirty, 0u);
  TPageBuffer<std::uint8_t> large = MakePageBuffer<std::uint8_t>(HugePageBytes - 1);
  EXPECT_NE(page(large.get()), page(buffers[0].get()));
  std::memset(large.get(), 0x77, HugePageBytes - 1);
  EXPECT_EQ(buffers[0].get()[0], 0x10);
  EXPECT_EQ(buffers[2].get()[sizes[2] - 1], 0x12);
}
