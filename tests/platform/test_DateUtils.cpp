#include "DateUtils.h"

#include <gtest/gtest.h>

#include <cmath>

TEST(DateUtils, DayCountFromTheOriginInLocalTime) {
  struct Case {
    QDateTime Local;
    double Expected;
  };
  const Case cases[] = {
      {QDateTime(QDate(1899, 12, 30), QTime(0, 0)), 0.0},
      {QDateTime(QDate(1900, 1, 1), QTime(12, 0)), 2.5},
      {QDateTime(QDate(2024, 3, 1), QTime(18, 0)), 45352.75},
      {QDateTime(QDate(1899, 12, 29), QTime(6, 0)), -1.25},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(DateTimeFromQDateTime(c.Local), c.Expected)
        << c.Local.toString().toStdString();
    EXPECT_EQ(QDateTimeFromDateTime(c.Expected), c.Local) << c.Expected;
    // The day alone drops the time on either side of the origin.
    EXPECT_EQ(DateFromDateTime(c.Expected), c.Local.date()) << c.Expected;
    EXPECT_EQ(DateTimeFromDate(c.Local.date()), std::trunc(c.Expected)) << c.Expected;
  }
  EXPECT_EQ(DateFromDateTime(0.9999999), QDate(1899, 12, 30)); // never rounded up
}

// Time-stamps read from damaged files: no date, and no undefined conversion (the sanitizer run
// would stop on one).
TEST(DateUtils, AValueThatIsNoDayCountGivesNoDate) {
  for (const double value : {std::nan(""), HUGE_VAL, -HUGE_VAL, 1e300, -1e19}) {
    EXPECT_FALSE(QDateTimeFromDateTime(value).isValid()) << value;
    EXPECT_FALSE(DateFromDateTime(value).isValid()) << value;
  }
  EXPECT_EQ(DateFromDateTime(-693593.0), QDate(1, 1, 1)); // the first day of the calendar
}

TEST(DateUtils, NowIsTheLocalClock) {
  const QDateTime before = QDateTime::currentDateTime();
  const TDateTime now = Now();
  const QDateTime after = QDateTime::currentDateTime();
  // QDateTime counts whole milliseconds; Now() is finer.
  const double ms = 1.0 / 86'400'000.0;
  EXPECT_GE(now, DateTimeFromQDateTime(before));
  EXPECT_LE(now, DateTimeFromQDateTime(after) + ms);
  // The thread may be preempted between the three reads, so the round trip is held to the time
  // they took, not to a fixed millisecond.
  EXPECT_LE(std::abs(QDateTimeFromDateTime(now).msecsTo(before)), before.msecsTo(after) + 1);
}
