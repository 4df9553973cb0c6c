/*
 * Checks that AppLog, with no application object, prints one "Level: text" line per message to
 * standard error, with each CR LF turned into two spaces.
 */
#include "cbAppData.h"

#include <gtest/gtest.h>

TEST(AppLog, WithoutAppDataWritesOneLineToStandardError) {
  ASSERT_EQ(AppData, nullptr);
  testing::internal::CaptureStderr();
  AppLog(lvErrors, QStringLiteral("bad\r\nfile"));
  AppLog(lvInfos, QStringLiteral("fine"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Errors: bad  file\nInfo: fine\n");
}
