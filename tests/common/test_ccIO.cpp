/*
 * These tests check the file and path helpers on real temporary folders: existence and symlink
 * handling, trailing delimiters, allowed path characters, and creating nested folders with its
 * three outcomes. They also cover splitting a path into folder, name and extension, recognising
 * image extensions, the documents and temp folders, and mapping drive letters to numbers. Bad
 * input ends in an assertion failure, an Exception or an ERangeError, depending on the helper.
 */
#include "ccIO.h"

#include "Errors.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using tarn::test::AssertionText;
using tarn::test::ErrorText;

namespace {
QString S(const char16_t* text) {
  return QString::fromUtf16(text);
}
} // namespace

TEST(ccIO, FolderExists) {
  const QString folder = tarn::test::NewTempFolder();
  // Drops the trailing delimiter to test the bare form of the same folder.
  const QString bare = folder.chopped(1);
  EXPECT_TRUE(FolderExists(folder));
  EXPECT_TRUE(FolderExists(bare));
  EXPECT_FALSE(FolderExists(bare + u' ')); // a trailing space is never a folder
  EXPECT_FALSE(FolderExists(folder + QStringLiteral("none")));
  EXPECT_FALSE(FolderExists(QString()));

  QFile file(folder + QStringLiteral("f.txt"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  EXPECT_FALSE(FolderExists(file.fileName()));

  const QString link = folder + QStringLiteral("link");
  ASSERT_EQ(symlink(QFile::encodeName(bare).constData(), QFile::encodeName(link).constData()), 0);
  EXPECT_TRUE(FolderExists(link));
  // With false as the second argument, a symlink to a folder does not count as a folder.
  EXPECT_FALSE(FolderExists(link, false));
}

TEST(ccIO, WithTrailingDelimiter) {
  EXPECT_EQ(WithTrailingDelimiter(QString()), QString());
  EXPECT_EQ(WithTrailingDelimiter(S(u"/a/b")), S(u"/a/b/"));
  EXPECT_EQ(WithTrailingDelimiter(S(u"/a/b/")), S(u"/a/b/"));
  EXPECT_EQ(WithTrailingDelimiter(S(u"/")), S(u"/"));
}

TEST(ccIO, PathCharsAllowed) {
  const std::pair<const char16_t*, bool> cases[] = {
      {u"", false},
      {u"C:\\Users\\Me\\Pictures", true}, // drive letter, colon and backslashes
      {u"/home/me/pictures/a.bmp", true}, // the Linux delimiter
      {u"/home/me/a|b", false},
      {u"a\"b", false},
      {u"*.bmp", false},
      {u"a<b", false},
      {u"a>b", false},
      {u"what?", false},
      {u"tab\there", true},      // control characters pass here
      {u"Ärger ≠ Ω 日本", true}, // above 255 too
  };
  for (const auto& [path, ok] : cases)
    EXPECT_EQ(PathCharsAllowed(S(path)), ok) << S(path).toStdString();
}

TEST(ccIO, ForceDirectories) {
  const QString root = tarn::test::NewTempFolder();
  // An existing folder gives fdExisted and creates nothing inside it.
  EXPECT_EQ(ForceDirectories(root), fdExisted);
  EXPECT_EQ(QDir(root).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size(), 0);

  const QString deep = root + QStringLiteral("a/b/c");
  EXPECT_EQ(ForceDirectories(deep), fdCreated);
  EXPECT_TRUE(QFileInfo(deep).isDir());
  // A trailing delimiter names the same folder, so it counts as existing.
  EXPECT_EQ(ForceDirectories(deep + u'/'), fdExisted);

  // Refused names: nothing is created.
  EXPECT_EQ(ForceDirectories(root + QStringLiteral("bad|name")), fdNotCreated);
  EXPECT_EQ(ForceDirectories(root + QStringLiteral("space ")), fdNotCreated);
  // Neither refused name left anything behind; only the "a" chain exists.
  EXPECT_EQ(QDir(root).entryList(QDir::NoDotAndDotDot | QDir::AllEntries),
            QStringList{QStringLiteral("a")});

  // A file in the way.
  QFile file(root + QStringLiteral("file"));
  ASSERT_TRUE(file.open(QIODevice::WriteOnly));
  file.close();
  // A plain file where a folder is needed stops the chain.
  EXPECT_EQ(ForceDirectories(root + QStringLiteral("file/sub")), fdNotCreated);

  EXPECT_EQ(AssertionText([] { (void)ForceDirectories(QString()); }),
            QStringLiteral("ForceDirectories - Parameter is empty!"));
}

TEST(ccIO, ForceDirectoriesInAFolderWithoutWritePermission) {
  // Running as root would ignore the missing write permission.
  if (geteuid() == 0)
    GTEST_SKIP() << "root may write everywhere";
  const QString root = tarn::test::NewTempFolder();
  // 0500 leaves the owner read and search rights but no write right.
  ASSERT_EQ(chmod(QFile::encodeName(root).constData(), 0500), 0);
  EXPECT_EQ(ForceDirectories(root + QStringLiteral("x")), fdNotCreated);
  // Gives the owner write permission again.
  chmod(QFile::encodeName(root).constData(), 0700);
}

TEST(ccIO, FolderOfFile) {
  const std::pair<const char16_t*, const char16_t*> cases[] = {
      {u"/home/me/a.bmp", u"/home/me/"}, {u"/a.bmp", u"/"},
      {u"sub/a.bmp", u"sub/"},           {u"a.bmp", u""},
      {u"/home/me/", u"/home/me/"},      {u"", u""},
      {u"/home/a|b/x.bmp", u""},
  };
  // With true, an invalid path yields an empty folder instead of an error.
  for (const auto& [name, folder] : cases)
    EXPECT_EQ(FolderOfFile(S(name), true), S(folder)) << S(name).toStdString();

  // With false, the same kind of path throws an Exception whose text is the message, a CRLF and
  // the path.
  EXPECT_EQ(ErrorText<Exception>([] { FolderOfFile(S(u"/tmp/x?.bmp"), false); }),
            S(u"The path is invalid!\r\n/tmp/x?.bmp"));
  EXPECT_THROW(FolderOfFile(QString(), false), Exception);
}

TEST(ccIO, NameWithoutExtAndUpperExt) {
  // The extension starts at the last dot of the file name; a name that is only an extension, such
  // as .hidden, has an empty base name.
  const std::tuple<const char16_t*, const char16_t*, const char16_t*> cases[] = {
      // file name, NameWithoutExt, UpperExt
      {u"/pics/photo.jpg", u"photo", u".JPG"},
      {u"/pics/a.b.c", u"a.b", u".C"},
      {u"/pics/.hidden", u"", u".HIDDEN"},
      {u"/pics/readme", u"readme", u""},
      {u"/pics.old/readme", u"readme", u""}, // the only dot is in a folder name
      {u"name.", u"name", u"."},
      {u"", u"", u""},
  };
  for (const auto& [file, name, ext] : cases) {
    EXPECT_EQ(NameWithoutExt(S(file)), S(name)) << S(file).toStdString();
    EXPECT_EQ(UpperExt(S(file)), S(ext)) << S(file).toStdString();
  }
}

TEST(ccIO, ImageExtensions) {
  for (const char16_t* name : {u"a.jpg", u"a.JPEG", u"a.jpe", u"a.Jfif", u"a.jp", u"a.JP"})
    EXPECT_TRUE(IsJpegExt(S(name))) << S(name).toStdString();
  // Only the last path component counts, so a folder named x.jpg does not make a JPEG.
  for (const char16_t* name : {u"a.jpgx", u"a.jpg.bak", u"a.j", u"jpg", u"/x.jpg/a"})
    EXPECT_FALSE(IsJpegExt(S(name))) << S(name).toStdString();
  for (const char16_t* name : {u"a.j2k", u"a.JPC", u"a.jp2"})
    EXPECT_TRUE(IsJpeg2000Ext(S(name))) << S(name).toStdString();
  EXPECT_FALSE(IsJpeg2000Ext(S(u"a.jpg")));
  EXPECT_TRUE(IsWb1Ext(S(u"scan.wb1")));
  EXPECT_FALSE(IsWb1Ext(S(u"scan.wb10")));
}

TEST(ccIO, DocumentsAndTempFolders) {
  EXPECT_EQ(DocumentsFolder(),
            QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation) + u'/');
  EXPECT_EQ(TempFolder(), QDir::tempPath() + u'/');
  // TempFolder must lie inside the test root, so temporary files stay in the test's own area.
  EXPECT_TRUE(TempFolder().startsWith(tarn::test::TestRoot()));
}

// The results fit the character code minus 64, with letters folded to upper case and the result
// held to 0-255. For example, 'C' (67) gives 3 and QChar(319) gives 255, while '?' (63) would give
// -1 and QChar(320) would give 256, so both throw.
TEST(ccIO, DriveNumber) {
  EXPECT_EQ(DriveNumber(u'A'), 1);
  EXPECT_EQ(DriveNumber(u'a'), 1);
  EXPECT_EQ(DriveNumber(u'C'), 3);
  EXPECT_EQ(DriveNumber(u'z'), 26);
  EXPECT_EQ(DriveNumber(u'@'), 0);
  EXPECT_EQ(DriveNumber(QChar(319)), 255);
  EXPECT_THROW(DriveNumber(u'?'), ERangeError); // 63
  EXPECT_THROW(DriveNumber(QChar(320)), ERangeError);
}
