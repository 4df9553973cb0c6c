#pragma once
// Tick count and stopwatch over the monotonic clock.

#include <cstdint>

// Milliseconds since an arbitrary point, wrapping at 2^32 like the platform's tick count.
// Compare two readings by their unsigned 32-bit difference: GetTickCount() - Last > 400.
std::uint32_t GetTickCount();

// A stopwatch for timing calculations. Ticks are nanoseconds of the monotonic clock.
class TStopwatch {
public:
  static constexpr std::int64_t Frequency = 1'000'000'000; // ticks per second
  static constexpr bool IsHighResolution = true;

  // Stopped, nothing elapsed.
  static TStopwatch Create() { return TStopwatch(); }
  // Reset and started.
  static TStopwatch StartNew();
  // The clock's current reading in ticks.
  static std::int64_t GetTimeStamp();

  // Starting a running stopwatch or stopping a stopped one changes nothing.
  void Start();
  void Stop();
  // Stops it and clears the elapsed time.
  void Reset();
  bool IsRunning() const { return FRunning; }

  // Time accumulated over all runs, including the current one while running.
  std::int64_t ElapsedTicks() const;
  // ElapsedTicks in whole milliseconds (truncated).
  std::int64_t ElapsedMilliseconds() const;

private:
  std::int64_t FElapsed = 0;
  std::int64_t FStartTimeStamp = 0;
  bool FRunning = false;
};
