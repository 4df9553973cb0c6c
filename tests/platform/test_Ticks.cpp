/*
 * Tests the millisecond tick counter, read as a wrapping 32-bit difference, and the stopwatch,
 * which adds up time across stop and start until Reset clears it.
 */
#include "Ticks.h"

#include <gtest/gtest.h>

#include <thread>

TEST(Ticks, TickCountAdvancesInMilliseconds) {
  const std::uint32_t a = GetTickCount();
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  const std::uint32_t elapsed = GetTickCount() - a; // modulo 2^32, as callers compare
  // 29 allows for rounding of the two readings; the upper bound catches a value that wrapped or
  // jumped.
  EXPECT_GE(elapsed, 29u);
  EXPECT_LT(elapsed, 10000u);
}

TEST(Ticks, StopwatchAccumulatesRunsAndResets) {
  TStopwatch s = TStopwatch::Create();
  EXPECT_FALSE(s.IsRunning());
  EXPECT_EQ(s.ElapsedTicks(), 0);
  s = TStopwatch::StartNew();
  EXPECT_TRUE(s.IsRunning());
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  s.Stop();
  const std::int64_t first = s.ElapsedMilliseconds();
  EXPECT_GE(first, 20);
  // Ticks convert to milliseconds through Frequency using integer division.
  EXPECT_EQ(s.ElapsedTicks() * 1000 / TStopwatch::Frequency, first);
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(s.ElapsedMilliseconds(), first); // stopped: no time passes
  s.Start();
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_GE(s.ElapsedMilliseconds(), first + 10); // running: read without stopping
  s.Reset();
  EXPECT_FALSE(s.IsRunning());
  EXPECT_EQ(s.ElapsedTicks(), 0);
}
