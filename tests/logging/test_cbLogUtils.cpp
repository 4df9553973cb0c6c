#include "cbLogUtils.h"

#include "Errors.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(sizeof(TLogVerbLvl), 1u);
  EXPECT_LT(lvDebug, lvErrors);
}

TEST(LogUtils, AnOrdinalAboveErrorsIsRefused) {
  for (int ordinal : {7, 200, 255}) {
    const auto level = static_cast<TLogVerbLvl>(ordinal);
    try {
      Verbosity2String(level);
      ADD_FAILURE() << "no error for " << ordinal;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), QStringLiteral("Invalid verbosity"));
    }
    try {
      Verbosity2Color(level);
      ADD_FAILURE() << "no error for " << ordinal;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), QStringLiteral("Invalid log verbosity!"));
    }
  }
}
