#include "PageMemory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

// Small buffers come from the heap, large ones from their own mapping on 2 MiB boundaries; both
// zeroed, aligned for FFTW and writable to their last byte.
TEST(PageMemory, BuffersAreZeroedAlignedAndWholeOnBothSidesOfTheThreshold) {
  for (const std::size_t bytes : {std::size_t(1), std::size_t(4095), LargePageThreshold - 1,
                                  LargePageThreshold, HugePageBytes + 1, 3 * HugePageBytes}) {
    TPageBuffer<std::uint8_t> buffer = MakePageBuffer<std::uint8_t>(bytes);
    ASSERT_NE(buffer.get(), nullptr) << bytes;
    const auto address = reinterpret_cast<std::uintptr_t>(buffer.get());
    EXPECT_EQ(address % SmallBufferAlignment, 0u) << bytes;
    if (bytes >= LargePageThreshold) {
      EXPECT_EQ(address % HugePageBytes, 0u) << bytes;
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
