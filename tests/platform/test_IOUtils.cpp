/*
 * Checks, case by case, which names TPath accepts as paths and which as file names. Slashes,
 * backslashes and drive colons pass only as path characters, while bars, angle brackets, quotes,
 * question marks, stars and tabs fail both checks.
 */
#include "IOUtils.h"

#include <gtest/gtest.h>

TEST(IOUtils, PathAndFileNameCharacterRules) {
  struct Case {
    const char16_t* Name;
    bool PathOk;
    bool FileNameOk;
  };
  const Case cases[] = {
      {u"Tarn Matcher 4", true, true}, {u"/home/u/x.ini", true, false},
      {u"C:\\Data\\x", true, false},   {u"a|b", false, false},
      {u"a<b", false, false},          {u"a\"b", false, false},
      {u"what?", false, false},        {u"all*", false, false},
      {u"tab\there", false, false},    {u"drive:", true, false},
      {u"Ünïcødé ≠ ✓", true, true},    {u"", true, true},
  };
  for (const Case& c : cases) {
    const QString name = QString::fromUtf16(c.Name);
    EXPECT_EQ(TPath::HasValidPathChars(name), c.PathOk) << name.toStdString();
    EXPECT_EQ(TPath::HasValidFileNameChars(name), c.FileNameOk) << name.toStdString();
  }
  // The second argument lets the star and question mark wildcards through both checks.
  EXPECT_TRUE(TPath::HasValidPathChars(QStringLiteral("*.bmp"), true));
  EXPECT_TRUE(TPath::HasValidFileNameChars(QStringLiteral("file?.bmp"), true));
}
