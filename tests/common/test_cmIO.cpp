/*
 * Tests the message-box checks FileExistsNotify, DirectoryExistMsg and ForceFolderNotify, and the
 * PathColonsValid rule. The fixture sets the application title that the error caption is built
 * from, captures each message box through TMessageBoxCapture instead of showing it, and gives each
 * test a fresh folder. After each failing call ExpectError checks for exactly one box with the
 * exact text, caption and error icon, then clears the capture so the next check counts from zero.
 */
#include "cmIO.h"

#include "Application.h"
#include "Errors.h"
#include "MessageBoxHost.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

class cmIOTest : public testing::Test {
protected:
  // Set before each test, since the caption checked in ExpectError is this title followed by " -
  // Error".
  void SetUp() override { SetApplicationTitle(QStringLiteral("Tarn Matcher 4")); }
  // Asserts that exactly one error box with Text was shown, then forgets it.
  void ExpectError(const QString& Text) {
    ASSERT_EQ(Boxes.Count(), 1);
    EXPECT_EQ(Boxes.Last().Text, Text);
    EXPECT_EQ(Boxes.Last().Caption, QStringLiteral("Tarn Matcher 4 - Error"));
    EXPECT_EQ(Boxes.Last().Icon(), MB_ICONERROR);
    // Without clearing, the next ExpectError would see two boxes and fail its count.
    Boxes.Clear();
  }
  TMessageBoxCapture Boxes;
  // Ends with a separator, so names are appended without adding one.
  QString Folder = tarn::test::NewTempFolder();
};

} // namespace

TEST_F(cmIOTest, FileExistsNotify) {
  const QString file = Folder + QStringLiteral("main.bmp");
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  EXPECT_TRUE(FileExistsNotify(file));
  EXPECT_EQ(Boxes.Count(), 0);

  // An empty name gets its own message with no path in it.
  EXPECT_FALSE(FileExistsNotify(QString()));
  ExpectError(QStringLiteral("No file specified!"));
  EXPECT_FALSE(FileExistsNotify(Folder + QStringLiteral("none.bmp")));
  ExpectError(QStringLiteral("File does not exist!\r\n") + Folder + QStringLiteral("none.bmp"));
  // The path exists but is a folder, so it is reported as a missing file.
  EXPECT_FALSE(FileExistsNotify(Folder)); // a folder is not a file
  ExpectError(QStringLiteral("File does not exist!\r\n") + Folder);
}

TEST_F(cmIOTest, DirectoryExistMsg) {
  EXPECT_TRUE(DirectoryExistMsg(Folder));
  EXPECT_EQ(Boxes.Count(), 0);

  EXPECT_FALSE(DirectoryExistMsg(QString()));
  ExpectError(QStringLiteral("DirectoryExistMsg: No folder specified!"));
  // A relative path is rejected before any check that the folder exists.
  EXPECT_FALSE(DirectoryExistMsg(QStringLiteral("pictures/old")));
  ExpectError(
      QStringLiteral("A relative path was provided instead of a full path!\r\npictures/old"));
  // A drive-letter path counts as full here and only fails the existence check.
  EXPECT_FALSE(DirectoryExistMsg(QStringLiteral("C:\\Missing\\Folder")));
  ExpectError(QStringLiteral("Folder does not exist:\r\nC:\\Missing\\Folder"));
  EXPECT_FALSE(DirectoryExistMsg(Folder + QStringLiteral("missing")));
  ExpectError(QStringLiteral("Folder does not exist:\r\n") + Folder + QStringLiteral("missing"));
}

TEST_F(cmIOTest, ForceFolderNotify) {
  EXPECT_TRUE(ForceFolderNotify(Folder));
  // Intermediate folders are created too, with no box.
  EXPECT_TRUE(ForceFolderNotify(Folder + QStringLiteral("x/y")));
  EXPECT_TRUE(QDir(Folder + QStringLiteral("x/y")).exists());
  EXPECT_EQ(Boxes.Count(), 0);

  // The '|' makes the folder impossible to create, giving the long generic message.
  const QString bad = Folder + QStringLiteral("a|b");
  EXPECT_FALSE(ForceFolderNotify(bad));
  ExpectError(QStringLiteral("Cannot create folder: ") + bad +
              QStringLiteral("\r\nProbably you are trying to write to a folder to which you don't "
                             "have write permissions, or, the folder you want to create is "
                             "invalid."));
  // Unlike the two checks above, an empty folder here is a broken precondition that throws instead
  // of showing a box.
  EXPECT_THROW((void)ForceFolderNotify(QString()), EAssertionFailed);
}

TEST(cmIO, PathColonsValid) {
  // A colon is valid only as a drive colon right after a letter at the start, or right after the
  // "\\?\" or "\\?\UNC\" prefix; empty or blank input is valid because only that test trims.
  const std::pair<const char16_t*, bool> cases[] = {
      {u"", true},
      {u"   ", true},
      {u"/home/me/pics", true},
      {u"C:\\Pictures", true},
      {u"c:", true},
      {u"C:\\Pic:tures", false},
      {u"Pictures:old", false},
      {u":", false},
      {u"\\\\?\\C:\\Pictures", true},
      {u"\\\\?\\C:\\Pic:tures", false},
      {u"\\\\?\\UNC\\server\\share", true},
      {u"\\\\?\\UNC\\server:1\\share", false},
      {u"\\\\?\\UNC\\D:\\x", true}, // a drive letter after the prefix is skipped too
      {u"1:\\x", false},            // not a drive letter
      {u" C:\\x", false},           // only the empty test trims
  };
  for (const auto& [path, ok] : cases)
    EXPECT_EQ(PathColonsValid(QString::fromUtf16(path)), ok)
        << QString::fromUtf16(path).toStdString();
}
