/*
 * Reads the steady clock for both the wrapping millisecond count and the stopwatch, so changes of
 * the wall clock never show. The stopwatch adds each finished run to FElapsed, and while it runs
 * each read adds the span since FStartTimeStamp.
 */
#include "Ticks.h"

#include <chrono>

namespace {
using Clock = std::chrono::steady_clock;
}

std::uint32_t GetTickCount() {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now().time_since_epoch());
  // The detour through 64 bits keeps only the low 32 bits, so the count wraps to 0 after 2^32 ms.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ms.count()));
}

std::int64_t TStopwatch::GetTimeStamp() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

TStopwatch TStopwatch::StartNew() {
  TStopwatch s;
  s.Start();
  return s;
}

void TStopwatch::Start() {
  if (FRunning)
    return;
  FStartTimeStamp = GetTimeStamp();
  FRunning = true;
}

void TStopwatch::Stop() {
  if (!FRunning)
    return;
  FElapsed += GetTimeStamp() - FStartTimeStamp;
  FRunning = false;
}

void TStopwatch::Reset() {
  FElapsed = 0;
  FRunning = false;
}

std::int64_t TStopwatch::ElapsedTicks() const {
  return FRunning ? FElapsed + (GetTimeStamp() - FStartTimeStamp) : FElapsed;
}

std::int64_t TStopwatch::ElapsedMilliseconds() const {
  return ElapsedTicks() * 1000 / Frequency;
}
