/*
 * Checks where AppLog lines go: to standard error as "Level: text" when no hook is set, otherwise
 * to the hook set by SetLogHook. While a TLogCapture is alive it takes the lines instead, from any
 * thread. Nested captures give each line to the innermost one only.
 */
#include "cbLogHook.h"

#include <gtest/gtest.h>

#include <thread>

TEST(LogHook, WithoutAHookEachLineGoesToStandardErrorAsOneLine) {
  testing::internal::CaptureStderr();
  // CR and LF each become a space, so one message stays one output line; a level with no name
  // prints as its number.
  AppLog(lvErrors, QStringLiteral("bad\r\nfile"));
  AppLog(lvInfos, QStringLiteral("fine"));
  AppLog(static_cast<TLogVerbLvl>(9), QStringLiteral("odd"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "Errors: bad  file\nInfo: fine\nLevel 9: odd\n");
}

TEST(LogHook, CapturesNestAndPutThePreviousHookBack) {
  std::vector<QString> seen;
  const TLogHook before = SetLogHook(
      [&seen](TLogVerbLvl Level, const QString& Msg) { seen.push_back(LogLineText(Level, Msg)); });
  {
    TLogCapture outer;
    AppLog(lvWarnings, QStringLiteral("one"));
    {
      TLogCapture inner;
      AppLog(lvDebug, QStringLiteral("two"));
      // Only the inner capture gets this line; the outer one ends up with "one" and "three" alone.
      EXPECT_EQ(inner.Texts(), QStringList{QStringLiteral("Debug: two")});
    }
    // Lines from other threads arrive too.
    std::thread([] { AppLog(lvHints, QStringLiteral("three")); }).join();
    ASSERT_EQ(outer.Count(), 2);
    EXPECT_EQ(outer.Lines()[0].Level, lvWarnings);
    EXPECT_EQ(outer.Lines()[0].Msg, QStringLiteral("one"));
    EXPECT_EQ(outer.Texts()[1], QStringLiteral("Hints: three"));
  }
  AppLog(lvImportant, QStringLiteral("four"));
  EXPECT_EQ(seen, std::vector<QString>{QStringLiteral("Important: four")});
  SetLogHook(before);
}

TEST(LogHook, AnEmptyHookRestoresStandardError) {
  SetLogHook([](TLogVerbLvl, const QString&) {});
  SetLogHook(nullptr);
  testing::internal::CaptureStderr();
  AppLog(lvVerbose, QStringLiteral("back"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Verbose: back\n");
}
