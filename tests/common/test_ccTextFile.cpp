/*
 * Tests the text-file helpers: WriteTextFile in overwrite and append modes with each mark choice,
 * ReadTextFile's detection of the byte order mark or of a given encoding, and HasNonAscii. Each
 * test works in a fresh folder from NewTempFolder, plants raw bytes with Put and compares raw
 * bytes read back with Bytes, so encoding is checked byte for byte. The replace test uses stat and
 * a symbolic link to show that overwriting puts a new file in place of the old one. Failures are
 * checked by exception class and message prefix.
 */
#include "ccTextFile.h"

#include "Errors.h"
#include "TestFiles.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

using tarn::test::ErrorText;
using tarn::test::ExpectError;

namespace {

const QByteArray Bom = QByteArrayLiteral("\xEF\xBB\xBF");

// Returns "<missing>" instead of an empty array when the file cannot be opened, so a missing file
// never matches an expected empty content.
QByteArray Bytes(const QString& FileName) {
  QFile f(FileName);
  if (!f.open(QIODevice::ReadOnly))
    return QByteArrayLiteral("<missing>");
  return f.readAll();
}

// WriteOnly truncates an existing file; a failed ASSERT_TRUE here returns from this helper and
// marks the test failed.
void Put(const QString& FileName, const QByteArray& Data) {
  QFile f(FileName);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(Data);
}

// One non-ASCII character, so the bomIfNeeded choice and the UTF-8 length both depend on it.
QString Accented() {
  return QString::fromUtf16(u"café");
}

} // namespace

TEST(ccTextFile, OverwriteWritesUtf8WithTheChosenMark) {
  struct Case {
    QString Text;
    TBomMode Mode;
    bool WithMark;
  };
  // bomIfNeeded writes the mark only for non-ASCII text, while bomAlways writes it even for empty
  // text, whose file is then just the three mark bytes.
  const Case cases[] = {
      {QStringLiteral("plain"), bomNone, false},
      {Accented(), bomNone, false},
      {QStringLiteral("plain"), bomAlways, true},
      {QStringLiteral("plain"), bomIfNeeded, false},
      {Accented(), bomIfNeeded, true},
      {Accented(), static_cast<TBomMode>(7), false}, // unknown values mean none
      {QString(), bomNone, false},
      {QString(), bomAlways, true},
  };
  const QString folder = tarn::test::NewTempFolder();
  for (const Case& c : cases) {
    // Every case reuses one name; with overwrite true each write replaces the last, so the
    // comparison sees only this case's bytes.
    const QString name = folder + QStringLiteral("out.txt");
    WriteTextFile(name, c.Text, true, c.Mode);
    // Expected bytes are the optional mark followed by the UTF-8 text: Accented() with bomIfNeeded
    // is three mark bytes plus five text bytes, as the accented letter takes two.
    EXPECT_EQ(Bytes(name), (c.WithMark ? Bom : QByteArray()) + c.Text.toUtf8())
        << c.Text.toStdString() << " mode " << int(c.Mode);
  }
}

TEST(ccTextFile, AppendAddsWithoutMarkAndCreatesMissingFiles) {
  const QString folder = tarn::test::NewTempFolder();
  const QString name = folder + QStringLiteral("new/sub/log.txt"); // folders are created
  // Append mode never writes the mark, even with bomAlways; this first append also creates both
  // missing folders and the file.
  WriteTextFile(name, Accented(), false, bomAlways);
  EXPECT_EQ(Bytes(name), Accented().toUtf8());
  // The second append leaves the existing bytes as they are and adds the new ones after them.
  WriteTextFile(name, QStringLiteral("\r\nmore"), false, bomAlways);
  EXPECT_EQ(Bytes(name), Accented().toUtf8() + "\r\nmore");
  // An empty append on a missing file creates it empty.
  WriteTextFile(folder + QStringLiteral("empty.txt"), QString(), false, bomIfNeeded);
  EXPECT_EQ(Bytes(folder + QStringLiteral("empty.txt")), QByteArray());
}

TEST(ccTextFile, ReplacingGoesThroughATemporaryFile) {
  const QString folder = tarn::test::NewTempFolder();
  const QString name = folder + QStringLiteral("data.txt");
  // Longer than the new text, so any old bytes left behind would show up in the comparison.
  Put(name, "old contents that are longer");
  const QString link = folder + QStringLiteral("link.txt");
  // A relative link target, resolved against the link's own folder.
  ASSERT_EQ(symlink("data.txt", QFile::encodeName(link).constData()), 0);
  struct stat before {};
  ASSERT_EQ(stat(QFile::encodeName(name).constData(), &before), 0);

  // Written through the link: the file it points at is replaced, and the link itself stays a link.
  WriteTextFile(link, QStringLiteral("new"), true, bomNone);
  EXPECT_EQ(Bytes(name), QByteArray("new"));
  struct stat after {};
  ASSERT_EQ(stat(QFile::encodeName(name).constData(), &after), 0);
  EXPECT_NE(before.st_ino, after.st_ino);   // a new file took the old one's place
  EXPECT_TRUE(QFileInfo(link).isSymLink()); // the link still points at it
  // Only data.txt and link.txt may remain; QDir::Hidden also counts dot-named files, so a leftover
  // temporary would raise the count.
  EXPECT_EQ(QDir(folder).entryList(QDir::Files | QDir::Hidden).size(), 2); // no leftovers
}

TEST(ccTextFile, FailuresNameTheFile) {
  const QString folder = tarn::test::NewTempFolder();
  QDir(folder).mkdir(QStringLiteral("adir"));
  // The target is a folder, so the write fails in both modes.
  const QString target = folder + QStringLiteral("adir");
  for (bool overwrite : {true, false}) {
    SCOPED_TRACE(overwrite);
    // A plain error with the reason, not a broken precondition.
    ExpectError<Exception>([&] { WriteTextFile(target, QStringLiteral("x"), overwrite, bomNone); },
                           [&](const Exception& e) {
                             // The class name must be exactly "Exception", not that of a derived
                             // error.
                             EXPECT_EQ(e.ClassName(), QStringLiteral("Exception"));
                             EXPECT_TRUE(
                                 e.Message().startsWith(QStringLiteral("Error writing to file ") +
                                                        target + QStringLiteral(": ")))
                                 << e.Message().toStdString();
                           });
  }
  // A bare name has no folder to create: a broken precondition.
  EXPECT_THROW(WriteTextFile(QStringLiteral("bare.txt"), QString(), true, bomNone),
               EAssertionFailed);
}

TEST(ccTextFile, ReadDetectsTheByteOrderMark) {
  // Holds characters outside Latin-1, so the UTF-16 and UTF-8 forms differ in length and layout.
  const QString text = QString::fromUtf16(u"Grüße ✓\r\nline");
  QByteArray le("\xFF\xFE");
  QByteArray be("\xFE\xFF");
  // Builds UTF-16 by hand from each code unit after its two-byte mark: low byte first for le, high
  // byte first for be.
  for (const QChar c : text) {
    const char16_t u = c.unicode();
    le += char(u & 0xFF);
    le += char(u >> 8);
    be += char(u >> 8);
    be += char(u & 0xFF);
  }
  const std::pair<const char*, QByteArray> cases[] = {
      {"utf8-bom", Bom + text.toUtf8()},
      {"utf8", text.toUtf8()},
      {"utf16le", le},
      {"utf16be", be},
  };
  const QString folder = tarn::test::NewTempFolder();
  for (const auto& [label, data] : cases) {
    const QString name = folder + QString::fromLatin1(label);
    Put(name, data);
    // All four byte forms must decode to the same string.
    EXPECT_EQ(ReadTextFile(name), text) << label;
  }
  Put(folder + QStringLiteral("empty"), QByteArray());
  EXPECT_EQ(ReadTextFile(folder + QStringLiteral("empty")), QString());

  // A given encoding wins over the content.
  Put(folder + QStringLiteral("latin1"), "caf\xE9");
  // The explicit Latin1 argument decides the decoding, so the single byte after "caf" must come
  // back as Accented().
  EXPECT_EQ(ReadTextFile(folder + QStringLiteral("latin1"), QStringConverter::Latin1), Accented());

  // What WriteTextFile writes, ReadTextFile reads back.
  WriteTextFile(folder + QStringLiteral("round.txt"), text, true, bomIfNeeded);
  // bomIfNeeded adds the mark here because text is non-ASCII; reading strips it again.
  EXPECT_EQ(ReadTextFile(folder + QStringLiteral("round.txt")), text);
}

TEST(ccTextFile, ReadingAMissingFileFails) {
  const QString name = tarn::test::NewTempFolder() + QStringLiteral("none.txt");
  // The EFOpenError message must contain the missing path.
  EXPECT_TRUE(ErrorText<EFOpenError>([&] { ReadTextFile(name); }).contains(name));
  // A folder given as the file also fails; only the base Exception class is required.
  EXPECT_THROW(ReadTextFile(tarn::test::NewTempFolder()), Exception);
}

TEST(ccTextFile, HasNonAscii) {
  EXPECT_FALSE(HasNonAscii(QString()));
  // 0x7F still counts as ASCII; the next line shows 0x80 is the first code that does not.
  EXPECT_FALSE(HasNonAscii(QStringLiteral("plain \x7F text")));
  EXPECT_TRUE(HasNonAscii(QString::fromUtf16(u"x\u0080")));
  EXPECT_TRUE(HasNonAscii(Accented()));
}
