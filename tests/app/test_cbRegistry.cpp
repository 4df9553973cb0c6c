/*
 * Tests the registry string helpers against the file-backed store: a written value reads back even
 * when the key or value name differs in case or the key has a leading backslash, and a read never
 * creates its key. Keys that cannot be opened or written give false or the default, not an
 * exception. Each test starts with no store file and removes whatever was left at the store path,
 * whether a file or a folder.
 */
#include "Registry.h"
#include "TestSupport.h"
#include "cbRegistry.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

const QString Key = QStringLiteral("Software\\Vexalon\\Reg Test");

class RegHelpers : public ::testing::Test {
protected:
  void SetUp() override {
    // The removals here and in TearDown run only after this check, so they can only touch a store
    // that lies under the test root.
    ASSERT_TRUE(TRegistry::StoreFileName().startsWith(tarn::test::TestRoot()));
    QFile::remove(TRegistry::StoreFileName());
  }
  void TearDown() override {
    // The second test leaves a folder at the store path, which removeRecursively clears;
    // QFile::remove handles the usual case of a plain file.
    QDir(TRegistry::StoreFileName()).removeRecursively();
    QFile::remove(TRegistry::StoreFileName());
  }
};

TEST_F(RegHelpers, WrittenValueReadsBackAndMissingOnesGiveTheDefault) {
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, Key, "Install path", "none"), "none");
  EXPECT_FALSE(TRegistry().KeyExists(Key)) << "a read must not create the key";

  EXPECT_TRUE(RegWriteString(HKEY_CURRENT_USER, Key, "Install path", "/opt/tool/", true));
  // The value name differs only in case, so this write replaces the first one, as the read below
  // shows.
  EXPECT_TRUE(RegWriteString(HKEY_CURRENT_USER, Key, "install PATH", "/opt/tool 2/", false));
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, Key, "Install path", "none"), "/opt/tool 2/");
  // An upper-cased key with a leading backslash still finds the same value.
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, "\\" + Key.toUpper(), "INSTALL PATH"), "/opt/tool 2/");
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, Key, "App data path", "none"), "none");
  EXPECT_EQ(RegReadString(HKEY_CURRENT_USER, Key, "App data path"), "");
}

TEST_F(RegHelpers, KeysThatCannotBeOpenedOrWrittenGiveFalseOrTheDefault) {
  // Only the current user's hive exists.
  EXPECT_FALSE(RegWriteString(HKEY_LOCAL_MACHINE, Key, "Install path", "/opt/tool/", true));
  EXPECT_EQ(RegReadString(HKEY_LOCAL_MACHINE, Key, "Install path", "none"), "none");
  // An empty key path cannot be written and gives false.
  EXPECT_FALSE(RegWriteString(HKEY_CURRENT_USER, "", "Install path", "/opt/tool/", true));

  // A store that cannot be written: the failure is a result, not an error.
  ASSERT_TRUE(QDir().mkpath(TRegistry::StoreFileName()));
  // A folder at the store file's path makes the write fail; the inner check must see false, and
  // any exception fails the test.
  EXPECT_NO_THROW(
      EXPECT_FALSE(RegWriteString(HKEY_CURRENT_USER, Key, "Install path", "/opt/tool/", true)));
}

} // namespace
