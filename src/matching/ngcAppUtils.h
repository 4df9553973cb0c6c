#pragma once
// Small utilities of the tester that the matching code, the workflow and the command-line
// matcher share: the coefficient-to-gray mapping, the calculation timer, the executable's folder
// and the priority of a calculation.

#include <QString>

#include <cstdint>

// Round(Value * 127.5 + 127.5) in extended precision, ties to even: -1 gives 0, 0 gives 128,
// 1 gives 255. A result outside 0..255 (or a NaN) raises ERangeError.
std::uint8_t CorrelationToByte(double Value);

// The same mapping without raising: -1 where CorrelationToByte raises. Safe on worker threads.
int CorrelationLevel(double Value) noexcept;

// Replaces the process-wide stopwatch with a new one and starts it.
void TimerStart();

// The time since TimerStart as text ("523ms", "1.234s"), see FormatElapsed; stops the stopwatch.
// Without a TimerStart before, the time is 0. ElapsedMs, when given, receives the milliseconds
// the text shows.
QString TimerElapsed(std::int64_t* ElapsedMs = nullptr);

// The text TimerElapsed gives for Ms milliseconds: below 1000 (negative values included) Ms in
// general number format + "ms", otherwise Ms / 1000 in general number format + "s".
QString FormatElapsed(std::int64_t Ms, const QString& DecimalSeparator);

// General number format with 4 significant digits: trailing zeros and an unneeded separator
// dropped, DecimalSeparator in place of the point; with more than 4 digits before the separator
// (or below 0.0001) the scientific form "1.235E04" / "1.5E-05", exponent of at least 2 digits.
QString FormatGeneral4(double Value, const QString& DecimalSeparator);

// The folder of the running executable, ending in '/'.
QString AppDir();

// Raises the whole process's priority for a calculation: as far as the high class (nice -10) and
// the user's limits allow, never real-time scheduling, never lower. The outcome is not examined.
void SetRealtimePriority();
