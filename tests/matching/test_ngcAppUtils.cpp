/*
 * Tests the mapping of a correlation to a gray byte, the formatting of elapsed milliseconds, and
 * the elapsed-time timer.
 */
#include "Errors.h"
#include "ngcAppUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

// The byte is r * 127.5 + 127.5 rounded: -0.5 gives 63.75, so 64; 0.5 gives 191.25, so 191.
TEST(CorrelationToByte, MapsMinusOneToOneOntoTheGrayLevels) {
  const struct {
    double R;
    int Byte;
  } table[] = {
      {-1.0, 0},         {-0.5, 64}, {0.0, 128},
      {0.5, 191},        {1.0, 255}, {-0.0, 128}, // 127.5 -> the even 128
      {1.0 / 255, 128},                           // 128.0
      {3.0 / 255, 129},                           // 129.0, from just above or below
      {-3.0 / 255, 126},
  };
  for (const auto& t : table)
    EXPECT_EQ(CorrelationToByte(t.R), t.Byte) << t.R;
  // Values past ±1, and NaN, are refused rather than clamped.
  EXPECT_THROW(CorrelationToByte(1.01), ERangeError);
  EXPECT_THROW(CorrelationToByte(-1.01), ERangeError);
  EXPECT_THROW(CorrelationToByte(std::numeric_limits<double>::quiet_NaN()), ERangeError);
}

// Below 1000 ms the count stays in ms; otherwise it is seconds with four significant digits: 99999
// gives 99.999, so 100s, and 12345678 gives 12345.678, which needs an exponent: 1.235E04s.
TEST(FormatElapsed, GeneralFormatWithTheGivenSeparator) {
  const QString dot = QStringLiteral(".");
  const struct {
    long long Ms;
    const char* Text;
  } table[] = {
      {0, "0ms"},
      {523, "523ms"},
      {999, "999ms"},
      {1000, "1s"},
      {1234, "1.234s"},
      {1500, "1.5s"},
      {65432, "65.43s"},
      {99999, "100s"},
      {9999000, "9999s"},
      {12345678, "1.235E04s"},
      {10000000, "1E04s"},
      {-5, "-5ms"},
      {-123456, "-1.235E05ms"},
  };
  for (const auto& t : table)
    EXPECT_EQ(FormatElapsed(t.Ms, dot), QString::fromLatin1(t.Text)) << t.Ms;
  EXPECT_EQ(FormatElapsed(1234, QStringLiteral(",")), QStringLiteral("1,234s"));
  EXPECT_EQ(FormatElapsed(12345678, QStringLiteral(",")), QStringLiteral("1,235E04s"));
  EXPECT_EQ(FormatGeneral4(0.000015, dot), QStringLiteral("1.5E-05"));
}

TEST(TimerElapsed, MeasuresSinceTimerStart) {
  TimerStart();
  const QString text = TimerElapsed();
  EXPECT_TRUE(text.endsWith(QStringLiteral("ms"))) << text.toStdString();
  bool ok = false;
  // Right after the start the text is whole milliseconds under a second; chopped(2) drops the
  // unit.
  EXPECT_LT(text.chopped(2).toInt(&ok), 1000);
  EXPECT_TRUE(ok);
}
