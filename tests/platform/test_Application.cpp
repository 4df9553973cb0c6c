/*
 * Checks that the running executable's path is absolute, that its folder ends in a slash, and that
 * the application title is the file name until it is set.
 */
#include "Application.h"

#include <QFileInfo>

#include <gtest/gtest.h>

TEST(Application, ExecutableNameAndFolder) {
  const QString exe = ApplicationExeName();
  EXPECT_TRUE(QFileInfo(exe).isAbsolute());
  EXPECT_EQ(QFileInfo(exe).fileName(), QStringLiteral("tests_platform"));
  EXPECT_EQ(ApplicationExeFolder(), QFileInfo(exe).absolutePath() + QLatin1Char('/'));
}

TEST(Application, TitleDefaultsToTheExecutableNameUntilSet) {
  EXPECT_EQ(ApplicationTitle(), QStringLiteral("tests_platform"));
  SetApplicationTitle(QStringLiteral("Tarn Matcher 4"));
  EXPECT_EQ(ApplicationTitle(), QStringLiteral("Tarn Matcher 4"));
  // Puts the default title back for the tests that run later.
  SetApplicationTitle(QStringLiteral("tests_platform"));
}
