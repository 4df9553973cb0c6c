/*
 * Checks each verbosity level's name and colour, that the level type is one byte ordered from
 * debug up to errors, and that ordinals past errors make both lookups throw, each with its own
 * message.
 */
#include "cbLogUtils.h"

#include "Errors.h"
#include "TestFiles.h"

#include <gtest/gtest.h>

using tarn::test::ErrorText;

TEST(LogUtils, NamesAndColoursOfEveryLevel) {
  struct Case {
    TLogVerbLvl Level;
    const char* Name;
    TColor Color;
  };
  const Case cases[] = {
      {lvDebug, "Debug", 0xF3F2F2},         {lvVerbose, "Verbose", 0xA0A0A0},
      {lvHints, "Hints", 0x808080},         {lvInfos, "Info", 0x000000},
      {lvImportant, "Important", 0x0099CC}, {lvWarnings, "Warnings", 0x0078FF},
      {lvErrors, "Errors", 0x0000FF},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Verbosity2String(c.Level), QString::fromLatin1(c.Name));
    EXPECT_EQ(Verbosity2Color(c.Level), c.Color) << c.Name;
  }
  // One byte wide, so the ordinals 200 and 255 below still fit the type.
  EXPECT_EQ(sizeof(TLogVerbLvl), 1u);
  EXPECT_LT(lvDebug, lvErrors);
}

TEST(LogUtils, AnOrdinalAboveErrorsIsRefused) {
  for (int ordinal : {7, 200, 255}) {
    const auto level = static_cast<TLogVerbLvl>(ordinal);
    SCOPED_TRACE(ordinal);
    // The two lookups report different texts.
    EXPECT_EQ(ErrorText<Exception>([&] { Verbosity2String(level); }),
              QStringLiteral("Invalid verbosity"));
    EXPECT_EQ(ErrorText<Exception>([&] { Verbosity2Color(level); }),
              QStringLiteral("Invalid log verbosity!"));
  }
}
