/*
 * Tests TIniFile end to end against real files in temporary folders, reading the bytes back with
 * FileBytes and seeding hand-made contents with PutFile. The tests cover the text forms of typed
 * values and case-insensitive section and key names. They also check that comments, unknown lines,
 * a byte order mark and line endings survive writes, and that names or writes which cannot be
 * stored are refused. The later tests pin down how writes reach the disk: by replacing the file,
 * or in place and padded to the old length when the folder refuses new files. The last tests cover
 * how several objects and outside writers on one path stay in step.
 */
#include "Errors.h"
#include "IniFiles.h"
#include "IniTexts.h"
#include "TestFiles.h"
#include "TestSupport.h"
#include "ValueForms.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QLocale>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sys/stat.h>

namespace {

// Returns an empty array when the file cannot be opened, so a missing file compares equal to an
// empty one.
QByteArray FileBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A failed ASSERT_TRUE only returns from this helper, so the calling test carries on; truncating
// keeps old bytes from outlasting shorter new contents.
void PutFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

// The folder text is joined straight to the file name, so NewTempFolder's result has to end in a
// separator.
QString NewIniPath() {
  return tarn::test::NewTempFolder() + QStringLiteral("settings.ini");
}

// ---- Typed values (their text forms: test_ValueForms.cpp) ------------------------------------

TEST(IniFile, TypedValuesAreStoredInTheirTextForms) {
  const QString path = NewIniPath();
  TIniFile ini(path);
  // A date value here is a day count from 1899-12-30, so day is a whole number and the 0.75 added
  // below is a time of day.
  const double day = double(QDate(1899, 12, 30).daysTo(QDate(2024, 2, 29)));
  ini.WriteInteger("S", "Int", -42);
  ini.WriteInteger("S", "Min", std::numeric_limits<qint32>::min());
  ini.WriteBool("S", "True", true);
  ini.WriteBool("S", "False", false);
  ini.WriteFloat("S", "Float", -2.5e20);
  ini.WriteFloat("S", "NaN", std::nan(""));
  ini.WriteDate("S", "Date", day + 0.75); // the time of day is not stored
  ini.WriteString("S", "Text", " padded ");
  EXPECT_EQ(ini.ReadString("S", "Int", ""), "-42");
  EXPECT_EQ(ini.ReadString("S", "Min", ""), "-2147483648");
  EXPECT_EQ(ini.ReadString("S", "True", ""), "1");
  EXPECT_EQ(ini.ReadString("S", "False", ""), "0");
  // The expected text puts Sep() between the 2 and the 5, so the check follows whatever Sep()
  // returns.
  EXPECT_EQ(ini.ReadString("S", "Float", ""), "-2" + Sep() + "5E20");
  EXPECT_EQ(ini.ReadString("S", "NaN", ""), "NAN");
  EXPECT_EQ(ini.ReadString("S", "Date", ""), DateToText(day));
  // Unquoted values lose their outer blanks on reading (see the hand-written test below), so this
  // value must be stored inside double quotes.
  EXPECT_TRUE(FileBytes(path).contains("\nText=\" padded \"\n"));

  EXPECT_EQ(ini.ReadInteger("S", "Min", 0), std::numeric_limits<qint32>::min());
  EXPECT_TRUE(ini.ReadBool("S", "True", false));
  EXPECT_FALSE(ini.ReadBool("S", "False", true));
  EXPECT_EQ(ini.ReadFloat("S", "Float", 0), -2.5e20);
  EXPECT_TRUE(std::isnan(ini.ReadFloat("S", "NaN", 0)));
  // Only the whole day comes back, without the 0.75.
  EXPECT_EQ(ini.ReadDate("S", "Date", -1), day);
  EXPECT_EQ(ini.ReadString("S", "Text", ""), " padded ");

  // A day count of 1e9 cannot become a date, so WriteDate must throw before the file is touched
  // and the bytes must stay as they were.
  const QByteArray before = FileBytes(path);
  EXPECT_THROW(ini.WriteDate("S", "Far", 1e9), EConvertError);
  EXPECT_EQ(FileBytes(path), before);
}

TEST(IniFile, ReadingAcceptsTheValueFormsAndFallsBackToTheDefault) {
  const QString path = NewIniPath();
  PutFile(path, "[N]\n"
                "hex=0x10\n"
                "allbits=0xFFFFFFFF\n"
                "padded=   12   \n"
                "over=2147483648\n"
                "junk=12abc\n"
                "empty=\n"
                "two=2\n"
                "word=true\n"
                "point=2.5\n"
                "float=abc\n"
                "date=not a date\n");
  TIniFile ini(path);
  // Text with trailing junk, no digits, or a value outside 32 bits gives the default -5.
  // 0xFFFFFFFF is taken as its 32 bits, which read as -1, while 2147483648, one above the largest
  // qint32, is refused.
  const struct {
    const char* key;
    qint32 expected;
  } ints[] = {{"hex", 16},  {"allbits", -1}, {"padded", 12}, {"over", -5},
              {"junk", -5}, {"empty", -5},   {"missing", -5}};
  for (const auto& c : ints)
    EXPECT_EQ(ini.ReadInteger("N", c.key, -5), c.expected) << c.key;

  EXPECT_TRUE(ini.ReadBool("N", "two", false)); // any non-zero integer
  EXPECT_TRUE(ini.ReadBool("N", "hex", false));
  EXPECT_TRUE(ini.ReadBool("N", "word", true)); // not an integer: the default
  EXPECT_FALSE(ini.ReadBool("N", "word", false));

  EXPECT_EQ(ini.ReadFloat("N", "point", 0), 2.5); // the point is read in every locale
  // Text that is not a number, and a missing key, both give the default, for floats and dates
  // alike.
  EXPECT_EQ(ini.ReadFloat("N", "float", 9.5), 9.5);
  EXPECT_EQ(ini.ReadFloat("N", "missing", 9.5), 9.5);
  EXPECT_EQ(ini.ReadDate("N", "date", 12.0), 12.0);
  EXPECT_EQ(ini.ReadDate("N", "missing", 12.0), 12.0);
}

TEST(IniFile, EveryTextReadsBackExactlyAndCannotAddKeys) {
  const QString path = NewIniPath();
  TIniFile ini(path);
  // Each text of HardIniTexts goes under its own key, K0, K1 and so on, numbered in list order.
  const QStringList& texts = HardIniTexts();
  int i = 0;
  for (const QString& text : texts)
    ini.WriteString("Texts", QStringLiteral("K%1").arg(i++), text);
  TIniFile again(path); // the same shared copy, so also check a fresh parse below
  i = 0;
  for (const QString& text : texts)
    EXPECT_EQ(again.ReadString("Texts", QStringLiteral("K%1").arg(i++), "?"), text) << i;
  // Whatever the texts hold, they add no section and no key beyond the ones written.
  EXPECT_EQ(ini.ReadSections(), QStringList{"Texts"});
  EXPECT_EQ(ini.ReadSection("Texts").size(), texts.size());

  // A second process sees the same values: read the bytes into another file.
  const QString copy = NewIniPath();
  // A different path forces a parse of the stored bytes alone, unlike the again object above.
  PutFile(copy, FileBytes(path));
  TIniFile fresh(copy);
  i = 0;
  for (const QString& text : texts)
    EXPECT_EQ(fresh.ReadString("Texts", QStringLiteral("K%1").arg(i++), "?"), text) << i;
  EXPECT_EQ(fresh.ReadSections(), QStringList{"Texts"});
  // Plain values are stored as they are.
  EXPECT_TRUE(FileBytes(path).contains("\nK1=plain text\n"));
  EXPECT_TRUE(FileBytes(path).contains("\nK9=C:\\new\\temp\\\n"));
}

TEST(IniFile, HandWrittenKeysAndValuesFollowTheStandardReading) {
  const QString path = NewIniPath();
  PutFile(path, "[Q]\n"
                "  spaced  =   value with blanks   \n"
                "Path=\"C:\\new\\table\"\n"
                "Ours=@\"two\\nlines \\\"q\\\" \\\\\"\n");
  TIniFile ini(path);
  EXPECT_EQ(ini.ReadString("Q", "spaced", ""), "value with blanks");
  EXPECT_EQ(ini.ReadString("Q", "Path", ""), "C:\\new\\table");
  EXPECT_EQ(ini.ReadString("Q", "Ours", ""), "two\nlines \"q\" \\");
  // ReadSectionValues gives name=value pairs, with each value decoded the same way as ReadString.
  EXPECT_EQ(
      ini.ReadSectionValues("Q"),
      (QStringList{"spaced=value with blanks", "Path=C:\\new\\table", "Ours=two\nlines \"q\" \\"}));
}

// ---- Names and layout -----------------------------------------------------------------------

TEST(IniFile, SectionAndKeyNamesIgnoreCase) {
  const QString path = NewIniPath();
  TIniFile ini(path);
  ini.WriteString("Main Window", "Width", "640");
  EXPECT_EQ(ini.ReadString("MAIN WINDOW", "wIDTH", ""), "640");
  EXPECT_TRUE(ini.ValueExists("main window", "WIDTH"));
  EXPECT_TRUE(ini.SectionExists("MAIN window"));
  ini.WriteString("main WINDOW", "WIDTH", "800"); // the same key, spelling kept
  // Case is ignored beyond ASCII too, so ÄRGER and ärger name the same section.
  ini.WriteString(QString::fromUtf8("ÄRGER"), QString::fromUtf8("ÖL"), "x");
  EXPECT_EQ(ini.ReadString(QString::fromUtf8("ärger"), QString::fromUtf8("öl"), ""), "x");
  // The first spelling of each name stays in the file, and a new section is set off from the one
  // before it by a blank line.
  EXPECT_EQ(FileBytes(path), QByteArray("[Main Window]\nWidth=800\n\n[ÄRGER]\nÖL=x\n"));
}

TEST(IniFile, CommentsAndUnknownLinesSurviveWrites) {
  const QString path = NewIniPath();
  const QByteArray original = "; leading comment\n"
                              "orphan=before any section\n"
                              "\n"
                              "[First]   ; trailing note\n"
                              "# hash comment\n"
                              "Alpha = 1\n"
                              "just some words\n"
                              "Beta=2\n"
                              "; bytes that are not UTF-8: \xE9\xFF\n"
                              "\n"
                              "[Second]\n"
                              "Gamma=3\n"
                              "[Third]\n"
                              "Delta=4\n"
                              "; end";
  PutFile(path, original);
  TIniFile ini(path);
  EXPECT_EQ(ini.ReadString("First", "Alpha", ""), "1");
  EXPECT_EQ(ini.ReadSections(), (QStringList{"First", "Second", "Third"}));
  // A key placed before any section header belongs to no section, not even one named by an empty
  // string.
  EXPECT_FALSE(ini.ValueExists("", "orphan"));

  ini.WriteString("First", "Alpha", "one"); // replaced in place, blanks kept
  ini.WriteString("First", "New", "n");     // after the section's last key
  ini.DeleteKey("Second", "Gamma");
  // Erasing a section removes its header and every line up to the next header, here including the
  // final "; end" comment.
  ini.EraseSection("Third");
  ini.WriteString("Fourth", "Eps", "5");
  // Lines the parser does not understand, including bytes that are not UTF-8, come out unchanged,
  // and the new section follows a blank line.
  EXPECT_EQ(FileBytes(path), QByteArray("; leading comment\n"
                                        "orphan=before any section\n"
                                        "\n"
                                        "[First]   ; trailing note\n"
                                        "# hash comment\n"
                                        "Alpha = one\n"
                                        "just some words\n"
                                        "Beta=2\n"
                                        "New=n\n"
                                        "; bytes that are not UTF-8: \xE9\xFF\n"
                                        "\n"
                                        "[Second]\n"
                                        "\n"
                                        "[Fourth]\n"
                                        "Eps=5\n"));
  EXPECT_FALSE(ini.SectionExists("Second")); // a section without keys
  // ReadSections still lists Second, because its header remains.
  EXPECT_EQ(ini.ReadSections(), (QStringList{"First", "Second", "Fourth"}));
}

TEST(IniFile, ByteOrderMarkAndCrLfLinesAreKept) {
  const QString path = NewIniPath();
  // A UTF-8 byte order mark and CRLF endings; the appended line takes the same CRLF ending.
  PutFile(path, "\xEF\xBB\xBF[S]\r\nA=1\r\n");
  TIniFile ini(path);
  EXPECT_EQ(ini.ReadString("S", "A", ""), "1");
  ini.WriteString("S", "B", "2");
  EXPECT_EQ(FileBytes(path), QByteArray("\xEF\xBB\xBF[S]\r\nA=1\r\nB=2\r\n"));

  const QString utf16 = NewIniPath();
  // The length 18 is passed because the literal holds zero bytes, where the plain char*
  // constructor would stop. The file starts with a UTF-16 byte order mark, and the new line is
  // written in the same encoding.
  PutFile(utf16, QByteArray("\xFF\xFE[\0S\0]\0\n\0A\0=\0\xE9\0\n\0", 18));
  TIniFile wide(utf16);
  EXPECT_EQ(wide.ReadString("S", "A", ""), QString::fromUtf8("é"));
  wide.WriteString("S", "B", "2");
  EXPECT_EQ(FileBytes(utf16), QByteArray("\xFF\xFE[\0S\0]\0\n\0A\0=\0\xE9\0\n\0B\0=\0"
                                         "2\0\n\0",
                                         26));
}

TEST(IniFile, DuplicateSectionsAndKeysReadTheFirstAndDeleteAll) {
  const QString path = NewIniPath();
  PutFile(path, "[S]\nA=1\nA=2\n[T]\nX=0\n[s]\nB=3\nA=4\n");
  TIniFile ini(path);
  // Of two A keys in one section, the first is read. The later [s] header joins the same section,
  // so its B is found under S.
  EXPECT_EQ(ini.ReadString("S", "A", ""), "1");
  EXPECT_EQ(ini.ReadString("S", "B", ""), "3");
  // Each name is listed once, in first-seen order, with the same values that ReadString returns.
  EXPECT_EQ(ini.ReadSection("S"), (QStringList{"A", "B"}));
  EXPECT_EQ(ini.ReadSectionValues("S"), (QStringList{"A=1", "B=3"}));
  EXPECT_EQ(ini.ReadSections(), (QStringList{"S", "T"}));
  // DeleteKey removes every A under any spelling of S, including the one in the [s] block.
  ini.DeleteKey("S", "A");
  EXPECT_FALSE(ini.ValueExists("S", "A"));
  EXPECT_EQ(FileBytes(path), QByteArray("[S]\n[T]\nX=0\n[s]\nB=3\n"));
  // EraseSection removes every block of the section, both [S] and [s].
  ini.EraseSection("s");
  EXPECT_EQ(FileBytes(path), QByteArray("[T]\nX=0\n"));
}

TEST(IniFile, NamesThatCannotBeStoredAreRefused) {
  const QString path = NewIniPath();
  TIniFile ini(path);
  ini.WriteString("S", "Keep", "1");
  const QByteArray before = FileBytes(path);
  // Each name holds an equals sign, a line break, a leading blank, a comment start or a bracket
  // start, or is empty. Every such write must throw EIniFileException and leave the bytes
  // untouched.
  const struct {
    QString section, key;
  } bad[] = {{"S", "a=b"},      {"S", "two\nlines"}, {"S", ""},       {"S", " padded"},
             {"S", ";comment"}, {"S", "[x"},         {"a\nb", "Key"}, {" S", "Key"}};
  for (const auto& c : bad) {
    EXPECT_THROW(ini.WriteString(c.section, c.key, "v"), EIniFileException)
        << c.section.toStdString() << "/" << c.key.toStdString();
    EXPECT_EQ(FileBytes(path), before);
  }
  // A section name may hold brackets.
  ini.WriteString("Software\\App [x]", "Name", "v");
  // A fresh object reads the value back, matched without regard to case, so the brackets did not
  // cut the header short.
  EXPECT_EQ(TIniFile(path).ReadString("software\\app [X]", "name", ""), "v");
}

// ---- The file on disk -----------------------------------------------------------------------

TEST(IniFile, MissingOrUnreadableFilesReadAsEmpty) {
  const QString folder = tarn::test::NewTempFolder();
  TIniFile missing(folder + "none.ini");
  EXPECT_EQ(missing.ReadString("S", "K", "dflt"), "dflt");
  EXPECT_EQ(missing.ReadInteger("S", "K", 7), 7);
  EXPECT_FALSE(missing.SectionExists("S"));
  EXPECT_TRUE(missing.ReadSections().isEmpty());
  // Deleting from a file that does not exist does nothing and raises nothing.
  missing.DeleteKey("S", "K");
  missing.EraseSection("S");
  EXPECT_FALSE(QFile::exists(folder + "none.ini")); // neither reads nor no-op deletes create it

  // A folder where the file should be: reads give defaults, writes are refused.
  QDir().mkpath(folder + "dir.ini");
  TIniFile dir(folder + "dir.ini");
  EXPECT_EQ(dir.ReadString("S", "K", "dflt"), "dflt");
  EXPECT_THROW(dir.WriteString("S", "K", "v"), EIniFileException);

  // An empty path behaves like the folder case: reads give defaults and writes throw.
  TIniFile nameless{QString()};
  EXPECT_EQ(nameless.ReadString("S", "K", "dflt"), "dflt");
  EXPECT_THROW(nameless.WriteString("S", "K", "v"), EIniFileException);
}

TEST(IniFile, ARefusedWriteRaisesAndLeavesNothingBehind) {
  const QString folder = tarn::test::NewTempFolder();
  PutFile(folder + "plain-file", "not a folder");
  const QString path = folder + "plain-file/settings.ini"; // refused even for root
  TIniFile ini(path);
  // The message must start with the path the write failed on; the rest of the message is not fixed
  // here.
  tarn::test::ExpectError<EIniFileException>(
      [&] { ini.WriteString("S", "K", "v"); },
      [&](const EIniFileException& e) {
        EXPECT_EQ(e.ClassName(), "EIniFileException");
        EXPECT_TRUE(e.Message().startsWith("Unable to write to " + path)) << e.what();
      });
  EXPECT_EQ(ini.ReadString("S", "K", "dflt"), "dflt"); // the refused value is not kept
  // No temporary file is left beside plain-file after the failed write.
  EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList{"plain-file"});
}

TEST(IniFile, AFileTheUserMayNotWriteIsRefused) {
  const QString folder = tarn::test::NewTempFolder();
  const QString path = folder + "app.ini";
  PutFile(path, "[S]\nKept=1\n");
  // Sets read-only modes for all users; the ASSERT stops the test if chmod fails, since the rest
  // would then prove nothing.
  ASSERT_EQ(chmod(QFile::encodeName(path).constData(), 0444), 0);
  tarn::test::TFileModesEnforced enforced;
  TIniFile ini(path);
  try {
    ini.WriteString("S", "New", "value");
    FAIL() << "no error";
  } catch (const EIniFileException& e) {
    // The full message is the path followed by the system's reason for the refusal.
    EXPECT_EQ(e.Message(), "Unable to write to " + path + ": Permission denied");
  }
  // After the refusal, the file, the values read and the folder listing are all unchanged.
  EXPECT_EQ(FileBytes(path), "[S]\nKept=1\n");
  EXPECT_EQ(ini.ReadString("S", "New", "dflt"), "dflt");
  EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList{"app.ini"});
}

TEST(IniFile, AWritableFileInAFolderThatRefusesNewFilesIsStillWritten) {
  const QString folder = tarn::test::NewTempFolder();
  const QString path = folder + "app.ini";
  PutFile(path, "[S]\nKept=1\n");
  // With the folder read-only, no new file can be made beside app.ini, yet the file itself stays
  // writable, so the write has to go into it in place.
  ASSERT_EQ(chmod(QFile::encodeName(folder).constData(), 0555), 0);
  {
    tarn::test::TFileModesEnforced enforced;
    TIniFile ini(path);
    ini.WriteString("S", "New", "value");
  }
  // Gives the folder back its write mode after the inner scope, before the bytes are checked.
  chmod(QFile::encodeName(folder).constData(), 0700);
  EXPECT_EQ(FileBytes(path), "[S]\nKept=1\nNew=value\n");
}

// In place, a shorter text is padded with blank lines to the old length (so that a kill in the
// middle of the write leaves the old text or the new one), and the blank lines read as nothing.
TEST(IniFile, AShorterTextWrittenInPlaceIsPaddedWithBlankLines) {
  const QString folder = tarn::test::NewTempFolder();
  const QString utf8 = folder + "app.ini";
  const QString utf16 = folder + "wide.ini";
  PutFile(utf8, "[S]\r\nKept=1\r\nGone=a long value\r\n");
  PutFile(utf16, QByteArray("\xFF\xFE[\0S\0]\0\n\0A\0=\0\xE9\0\n\0B\0=\0x\0\n\0", 26));
  ASSERT_EQ(chmod(QFile::encodeName(folder).constData(), 0555), 0);
  {
    tarn::test::TFileModesEnforced enforced;
    TIniFile ini(utf8);
    ini.DeleteKey("S", "Gone");
    // "Gone=a long value" plus CRLF is 19 bytes, so 19 newline bytes take its place and the file
    // keeps its 5 + 8 + 19 = 32 bytes.
    EXPECT_EQ(FileBytes(utf8), "[S]\r\nKept=1\r\n" + QByteArray(19, '\n'));
    EXPECT_EQ(TIniFile(utf8).ReadSections(), QStringList{"S"});
    EXPECT_EQ(TIniFile(utf8).ReadSection("S"), QStringList{"Kept"});
    // Kept=2 has the same length as Kept=1, and the new [T] section then takes over part of the
    // padding.
    ini.WriteString("S", "Kept", "2");
    ini.WriteString("T", "New", "v");
    // The rewritten text takes 27 of the 32 bytes, and the next check expects the other 5 to be
    // newline bytes.
    EXPECT_EQ(TIniFile(utf8).ReadString("S", "Kept", ""), "2");
    // The padding of the copy's own write is no line of the copy.
    EXPECT_EQ(FileBytes(utf8), "[S]\r\nKept=2\r\n\r\n[T]\r\nNew=v\r\n" + QByteArray(5, '\n'));

    TIniFile wide(utf16);
    // The removed line of four UTF-16 characters becomes four blank lines, so the file keeps its
    // 26 bytes.
    wide.DeleteKey("S", "B");
    EXPECT_EQ(FileBytes(utf16),
              QByteArray("\xFF\xFE[\0S\0]\0\n\0A\0=\0\xE9\0\n\0\n\0\n\0\n\0\n\0", 26));
    EXPECT_EQ(TIniFile(utf16).ReadString("S", "A", ""), QStringLiteral("\u00E9"));
    EXPECT_EQ(TIniFile(utf16).ReadSection("S"), QStringList{"A"});
  }
  chmod(QFile::encodeName(folder).constData(), 0700);
}

TEST(IniFile, WritesAreAtomicAndLeaveNoTemporaryFiles) {
  const QString folder = tarn::test::NewTempFolder();
  const QString path = folder + "app.ini";
  TIniFile ini(path);
  // Fifty writes over the seven keys K0 to K6. K0 is last written at i = 49, since 49 % 7 is 0, so
  // it must read 49.
  for (int i = 0; i < 50; ++i)
    ini.WriteInteger("Loop", QStringLiteral("K%1").arg(i % 7), i);
  // Many writes to the file, yet only app.ini remains in the folder, hidden files included.
  EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList{"app.ini"});
  EXPECT_EQ(TIniFile(path).ReadInteger("Loop", "K0", -1), 49);
}

TEST(IniFile, ObjectsAndOtherWritersOnTheSameFileSeeEachOther) {
  const QString path = NewIniPath();
  TIniFile a(path);
  TIniFile b(path);
  // Each object sees the other's write on its next read.
  a.WriteString("S", "K", "from a");
  EXPECT_EQ(b.ReadString("S", "K", ""), "from a");
  b.WriteString("S", "K", "from b");
  EXPECT_EQ(a.ReadString("S", "K", ""), "from b");

  // Another process replaces the file, and another truncates and rewrites it in place.
  PutFile(path + ".new", "[S]\nK=external\n");
  // Removing and renaming puts a new file at the path, and the next read must notice it.
  ASSERT_TRUE(QFile::remove(path));
  ASSERT_TRUE(QFile::rename(path + ".new", path));
  EXPECT_EQ(a.ReadString("S", "K", ""), "external");
  // This time the same file is rewritten with new bytes, and b must still see the new key L.
  PutFile(path, "[S]\nK=rewritten in place\nL=1\n");
  EXPECT_EQ(b.ReadString("S", "L", ""), "1");
  a.WriteString("S", "M", "2"); // based on the new contents
  EXPECT_EQ(FileBytes(path), QByteArray("[S]\nK=rewritten in place\nL=1\nM=2\n"));
  // Once the file is gone, reads fall back to the defaults rather than to values read earlier.
  ASSERT_TRUE(QFile::remove(path));
  EXPECT_EQ(b.ReadString("S", "K", "gone"), "gone");
}

TEST(IniFile, AnUnchangedValueDoesNotRewriteTheFile) {
  const QString path = NewIniPath();
  TIniFile ini(path);
  ini.WriteString("S", "K", "v");
  struct stat before {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &before), 0);
  ini.WriteString("S", "K", "v");
  ini.WriteString("s", "k", " v "); // a changed value replaces the file
  struct stat after {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &after), 0);
  // The inode changes, so the changed value was written as a new file rather than into the old
  // one.
  EXPECT_NE(before.st_ino, after.st_ino);
  // Writing " v " again, under the first spelling, matches the stored value, so the same inode
  // stays in place.
  ini.WriteString("S", "K", " v ");
  struct stat same {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &same), 0);
  EXPECT_EQ(same.st_ino, after.st_ino);
}

} // namespace
