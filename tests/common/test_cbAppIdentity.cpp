/*
 * These tests check how the application name decides the data folder and the ini file under the
 * test root's config folder. They also check that empty names or names with forbidden characters
 * end in assertion failures that create nothing. AppNameScope sets the process-wide name for one
 * test and restores the old one when it goes out of scope, so the tests do not leak names into
 * each other.
 */
#include "cbAppIdentity.h"

#include "Errors.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <QDir>
#include <QFileInfo>

#include <gtest/gtest.h>

using tarn::test::AssertionText;

namespace {

// Sets the process-wide name for one test and puts the previous one back.
class AppNameScope {
public:
  // FPrevious is initialised before the body runs, so the old name is saved before SetAppName
  // replaces it.
  explicit AppNameScope(const QString& Name) : FPrevious(AppName()) { SetAppName(Name); }
  ~AppNameScope() { SetAppName(FPrevious); }

private:
  QString FPrevious;
};

QString ConfigFolder() {
  return tarn::test::TestRoot() + QStringLiteral("/config/");
}

} // namespace

TEST(cbAppIdentity, FoldersFollowTheName) {
  AppNameScope name(QStringLiteral("Tarn Matcher 4"));
  const QString folder = ConfigFolder() + QStringLiteral("Tarn Matcher 4/");
  EXPECT_EQ(AppDataFolder(), folder);
  EXPECT_FALSE(QFileInfo::exists(folder)); // not created unless asked
  EXPECT_EQ(IniFile(), folder + QStringLiteral("Tarn Matcher 4.ini"));
  // Passing true creates the folder, which the first call did not.
  EXPECT_EQ(AppDataFolder(true), folder);
  EXPECT_TRUE(QFileInfo(folder).isDir());
}

TEST(cbAppIdentity, BadNamesAreAssertionFailures) {
  {
    AppNameScope name{QString()};
    EXPECT_EQ(AssertionText([] { AppDataFolder(); }), QStringLiteral("AppName is empty!"));
    EXPECT_EQ(AssertionText([] { IniFile(); }), QStringLiteral("AppName is empty!"));
  }
  // A backslash passes AppNameHasValidChars but is still refused when the folder and ini names are
  // built, with the same message for each.
  for (const QString& bad :
       {QStringLiteral("a\\b"), QStringLiteral("a/b"), QStringLiteral("a:b"),
        QStringLiteral("what?"), QStringLiteral("a*"), QStringLiteral("a|b")}) {
    AppNameScope name(bad);
    EXPECT_EQ(AssertionText([] { AppDataFolder(true); }),
              QStringLiteral("Invalid chars in AppName: ") + bad);
    EXPECT_EQ(AssertionText([] { IniFile(); }), QStringLiteral("Invalid chars in AppName: ") + bad);
  }
  // Nothing was created for any of them.
  for (const QString& entry :
       QDir(ConfigFolder()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries))
    EXPECT_TRUE(entry.startsWith(QStringLiteral("Tarn Matcher"))) << entry.toStdString();
}

TEST(cbAppIdentity, NameCheckBeforeTakingAName) {
  EXPECT_TRUE(AppNameHasValidChars(QStringLiteral("Tarn Matcher 4")));
  EXPECT_TRUE(AppNameHasValidChars(QStringLiteral("a\\b"))); // passes here, fails in the folders
  EXPECT_FALSE(AppNameHasValidChars(QStringLiteral("a|b")));
  EXPECT_FALSE(AppNameHasValidChars(QStringLiteral("a?")));
  EXPECT_FALSE(AppNameHasValidChars(QStringLiteral("a*")));
}
