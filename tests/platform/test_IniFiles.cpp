#include "Errors.h"
#include "IniFiles.h"
#include "TestSupport.h"

#include <QDate>
#include <QDir>
#include <QFile>
#include <QLocale>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sys/stat.h>

namespace {

QByteArray FileBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void PutFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

QString NewIniPath() {
  return tarn::test::NewTempFolder() + QStringLiteral("settings.ini");
}

QString Sep() {
  return QLocale::system().decimalPoint();
}

// ---- Value forms ----------------------------------------------------------------------------

TEST(IniFile, IntegerBoolAndFloatAreStoredInTheirTextForms) {
  TIniFile ini(NewIniPath());
  ini.WriteInteger("S", "Int", -42);
  ini.WriteInteger("S", "Min", std::numeric_limits<qint32>::min());
  ini.WriteBool("S", "True", true);
  ini.WriteBool("S", "False", false);
  EXPECT_EQ(ini.ReadString("S", "Int", ""), "-42");
  EXPECT_EQ(ini.ReadString("S", "Min", ""), "-2147483648");
  EXPECT_EQ(ini.ReadString("S", "True", ""), "1");
  EXPECT_EQ(ini.ReadString("S", "False", ""), "0");
  EXPECT_EQ(ini.ReadInteger("S", "Min", 0), std::numeric_limits<qint32>::min());
  EXPECT_TRUE(ini.ReadBool("S", "True", false));
  EXPECT_FALSE(ini.ReadBool("S", "False", true));

  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    QString text;
    double readBack;
  } floats[] = {
      {3.5, "3" + Sep() + "5", 3.5},
      {-0.25, "-0" + Sep() + "25", -0.25},
      {100, "100", 100},
      {0.0001, "0" + Sep() + "0001", 0.0001},
      {0.00001, "1E-5", 0.00001},
      {1.5e-7, "1" + Sep() + "5E-7", 1.5e-7},
      {123456789012345.0, "123456789012345", 123456789012345.0},
      {1e15, "1E15", 1e15},
      {-2.5e20, "-2" + Sep() + "5E20", -2.5e20},
      {0.1 + 0.2, "0" + Sep() + "3", 0.3}, // 15 significant digits
      {2.0 / 3.0, "0" + Sep() + "666666666666667", 0.666666666666667},
      {0, "0", 0},
      {inf, "INF", inf},
      {-inf, "-INF", -inf},
  };
  for (const auto& c : floats) {
    ini.WriteFloat("F", "V", c.value);
    EXPECT_EQ(ini.ReadString("F", "V", ""), c.text) << c.value;
    EXPECT_EQ(ini.ReadFloat("F", "V", -1), c.readBack) << c.value;
  }
  ini.WriteFloat("F", "NaN", std::nan(""));
  EXPECT_EQ(ini.ReadString("F", "NaN", ""), "NAN");
  EXPECT_TRUE(std::isnan(ini.ReadFloat("F", "NaN", 0)));
}

TEST(IniFile, ReadingAcceptsTheValueFormsAndFallsBackToTheDefault) {
  const QString path = NewIniPath();
  PutFile(path, "[N]\n"
                "hex=0x10\n"
                "upper=0X1f\n"
                "dollar=$FF\n"
                "allbits=0xFFFFFFFF\n"
                "toolong=0x100000000\n"
                "padded=   12   \n"
                "plus=+7\n"
                "neg=-7\n"
                "max=2147483647\n"
                "over=2147483648\n"
                "under=-2147483649\n"
                "junk=12abc\n"
                "empty=\n"
                "bare0x=0x\n"
                "two=2\n"
                "word=true\n"
                "point=2.5\n"
                "exp=1E3\n"
                "float=abc\n");
  TIniFile ini(path);
  const struct {
    const char* key;
    qint32 expected;
  } ints[] = {{"hex", 16},    {"upper", 31}, {"dollar", 255}, {"allbits", -1},    {"toolong", -5},
              {"padded", 12}, {"plus", 7},   {"neg", -7},     {"max", INT32_MAX}, {"over", -5},
              {"under", -5},  {"junk", -5},  {"empty", -5},   {"bare0x", -5},     {"missing", -5}};
  for (const auto& c : ints)
    EXPECT_EQ(ini.ReadInteger("N", c.key, -5), c.expected) << c.key;

  EXPECT_TRUE(ini.ReadBool("N", "two", false)); // any non-zero integer
  EXPECT_TRUE(ini.ReadBool("N", "hex", false));
  EXPECT_TRUE(ini.ReadBool("N", "word", true)); // not an integer: the default
  EXPECT_FALSE(ini.ReadBool("N", "word", false));

  EXPECT_EQ(ini.ReadFloat("N", "point", 0), 2.5); // the point is read in every locale
  EXPECT_EQ(ini.ReadFloat("N", "exp", 0), 1000.0);
  EXPECT_EQ(ini.ReadFloat("N", "float", 9.5), 9.5);
  EXPECT_EQ(ini.ReadFloat("N", "missing", 9.5), 9.5);
}

TEST(IniFile, EveryTextReadsBackExactlyAndCannotAddKeys) {
  const QString path = NewIniPath();
  TIniFile ini(path);
  const QString texts[] = {"",
                           "plain text",
                           " leading blank",
                           "trailing blank ",
                           "\ttab",
                           "\"quoted\"",
                           "'single'",
                           "\"",
                           "a\"b\\c",
                           "C:\\new\\temp\\",
                           "key=value;comment",
                           "two\nlines\r\n[Injected]\nkey=1",
                           "\\n is not a line break",
                           "@\"looks escaped\\n\"",
                           "@\"",
                           QString::fromUtf8("Ünïcödé ✓ 日本")};
  int i = 0;
  for (const QString& text : texts)
    ini.WriteString("Texts", QStringLiteral("K%1").arg(i++), text);
  TIniFile again(path); // the same shared copy, so also check a fresh parse below
  i = 0;
  for (const QString& text : texts)
    EXPECT_EQ(again.ReadString("Texts", QStringLiteral("K%1").arg(i++), "?"), text) << i;
  EXPECT_EQ(ini.ReadSections(), QStringList{"Texts"});
  EXPECT_EQ(ini.ReadSection("Texts").size(), qsizetype(std::size(texts)));

  // A second process sees the same values: read the bytes into another file.
  const QString copy = NewIniPath();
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

TEST(IniFile, HandWrittenQuotesAndBlanksFollowTheStandardReading) {
  const QString path = NewIniPath();
  PutFile(path, "[Q]\n"
                "  spaced  =   value with blanks   \n"
                "dq=\"  inner  \"\n"
                "sq='  inner  '\n"
                "half=\"open\n"
                "Path=\"C:\\new\\table\"\n"
                "Ours=@\"two\\nlines \\\"q\\\" \\\\\"\n");
  TIniFile ini(path);
  EXPECT_EQ(ini.ReadString("Q", "spaced", ""), "value with blanks");
  EXPECT_EQ(ini.ReadString("Q", "dq", ""), "  inner  ");
  EXPECT_EQ(ini.ReadString("Q", "sq", ""), "  inner  ");
  EXPECT_EQ(ini.ReadString("Q", "half", ""), "\"open");
  // Another program's quoted value loses its quotes and nothing else; only the escaped form
  // that this class writes has its escapes undone.
  EXPECT_EQ(ini.ReadString("Q", "Path", ""), "C:\\new\\table");
  EXPECT_EQ(ini.ReadString("Q", "Ours", ""), "two\nlines \"q\" \\");
}

TEST(IniFile, DatesUseTheShortFormatWithAFourDigitYear) {
  TIniFile ini(NewIniPath());
  const QDate origin(1899, 12, 30);
  for (const QDate& date : {QDate(1899, 12, 30), QDate(2024, 2, 29), QDate(2150, 7, 1),
                            QDate(1, 1, 1), QDate(9999, 12, 31), QDate(1850, 3, 4)}) {
    const double days = double(origin.daysTo(date));
    // The time of day is not stored; before 1899 it is the fraction below the day number.
    ini.WriteDate("D", "When", days >= 0 ? days + 0.75 : days - 0.75);
    const QString text = ini.ReadString("D", "When", "");
    EXPECT_TRUE(text.contains(QString::number(date.year()))) << text.toStdString();
    EXPECT_EQ(ini.ReadDate("D", "When", -1), days) << text.toStdString();
  }
  ini.WriteString("D", "Bad", "not a date");
  EXPECT_EQ(ini.ReadDate("D", "Bad", 12.0), 12.0);
  EXPECT_THROW(ini.WriteDate("D", "Far", 1e9), EConvertError);
  EXPECT_THROW(ini.WriteDate("D", "NaN", std::nan("")), EConvertError);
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
  ini.WriteString(QString::fromUtf8("ÄRGER"), QString::fromUtf8("ÖL"), "x");
  EXPECT_EQ(ini.ReadString(QString::fromUtf8("ärger"), QString::fromUtf8("öl"), ""), "x");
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
  EXPECT_FALSE(ini.ValueExists("", "orphan"));

  ini.WriteString("First", "Alpha", "one"); // replaced in place, blanks kept
  ini.WriteString("First", "New", "n");     // after the section's last key
  ini.DeleteKey("Second", "Gamma");
  ini.EraseSection("Third");
  ini.WriteString("Fourth", "Eps", "5");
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
  EXPECT_EQ(ini.ReadSections(), (QStringList{"First", "Second", "Fourth"}));
}

TEST(IniFile, ByteOrderMarkAndCrLfLinesAreKept) {
  const QString path = NewIniPath();
  PutFile(path, "\xEF\xBB\xBF[S]\r\nA=1\r\n");
  TIniFile ini(path);
  EXPECT_EQ(ini.ReadString("S", "A", ""), "1");
  ini.WriteString("S", "B", "2");
  EXPECT_EQ(FileBytes(path), QByteArray("\xEF\xBB\xBF[S]\r\nA=1\r\nB=2\r\n"));

  const QString utf16 = NewIniPath();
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
  EXPECT_EQ(ini.ReadString("S", "A", ""), "1");
  EXPECT_EQ(ini.ReadString("S", "B", ""), "3");
  EXPECT_EQ(ini.ReadSection("S"), (QStringList{"A", "B"}));
  EXPECT_EQ(ini.ReadSectionValues("S"), (QStringList{"A=1", "B=3"}));
  EXPECT_EQ(ini.ReadSections(), (QStringList{"S", "T"}));
  ini.DeleteKey("S", "A");
  EXPECT_FALSE(ini.ValueExists("S", "A"));
  EXPECT_EQ(FileBytes(path), QByteArray("[S]\n[T]\nX=0\n[s]\nB=3\n"));
  ini.EraseSection("s");
  EXPECT_EQ(FileBytes(path), QByteArray("[T]\nX=0\n"));
}

TEST(IniFile, NamesThatCannotBeStoredAreRefused) {
  const QString path = NewIniPath();
  TIniFile ini(path);
  ini.WriteString("S", "Keep", "1");
  const QByteArray before = FileBytes(path);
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
  missing.DeleteKey("S", "K");
  missing.EraseSection("S");
  EXPECT_FALSE(QFile::exists(folder + "none.ini")); // neither reads nor no-op deletes create it

  // A folder where the file should be: reads give defaults, writes are refused.
  QDir().mkpath(folder + "dir.ini");
  TIniFile dir(folder + "dir.ini");
  EXPECT_EQ(dir.ReadString("S", "K", "dflt"), "dflt");
  EXPECT_THROW(dir.WriteString("S", "K", "v"), EIniFileException);

  TIniFile nameless{QString()};
  EXPECT_EQ(nameless.ReadString("S", "K", "dflt"), "dflt");
  EXPECT_THROW(nameless.WriteString("S", "K", "v"), EIniFileException);
}

TEST(IniFile, ARefusedWriteRaisesAndLeavesNothingBehind) {
  const QString folder = tarn::test::NewTempFolder();
  PutFile(folder + "plain-file", "not a folder");
  const QString path = folder + "plain-file/settings.ini"; // refused even for root
  TIniFile ini(path);
  try {
    ini.WriteString("S", "K", "v");
    FAIL() << "no error";
  } catch (const EIniFileException& e) {
    EXPECT_EQ(e.ClassName(), "EIniFileException");
    EXPECT_TRUE(e.Message().startsWith("Unable to write to " + path)) << e.what();
  }
  EXPECT_EQ(ini.ReadString("S", "K", "dflt"), "dflt"); // the refused value is not kept
  EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList{"plain-file"});
}

TEST(IniFile, AWritableFileInAFolderThatRefusesNewFilesIsStillWritten) {
  const QString folder = tarn::test::NewTempFolder();
  const QString path = folder + "app.ini";
  PutFile(path, "[S]\nKept=1\n");
  ASSERT_EQ(chmod(QFile::encodeName(folder).constData(), 0555), 0);
  {
    tarn::test::TFileModesEnforced enforced;
    TIniFile ini(path);
    ini.WriteString("S", "New", "value");
  }
  chmod(QFile::encodeName(folder).constData(), 0700);
  EXPECT_EQ(FileBytes(path), "[S]\nKept=1\nNew=value\n");
}

TEST(IniFile, WritesAreAtomicAndLeaveNoTemporaryFiles) {
  const QString folder = tarn::test::NewTempFolder();
  const QString path = folder + "app.ini";
  TIniFile ini(path);
  for (int i = 0; i < 50; ++i)
    ini.WriteInteger("Loop", QStringLiteral("K%1").arg(i % 7), i);
  EXPECT_EQ(QDir(folder).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
            QStringList{"app.ini"});
  EXPECT_EQ(TIniFile(path).ReadInteger("Loop", "K0", -1), 49);
}

TEST(IniFile, ObjectsAndOtherWritersOnTheSameFileSeeEachOther) {
  const QString path = NewIniPath();
  TIniFile a(path);
  TIniFile b(path);
  a.WriteString("S", "K", "from a");
  EXPECT_EQ(b.ReadString("S", "K", ""), "from a");
  b.WriteString("S", "K", "from b");
  EXPECT_EQ(a.ReadString("S", "K", ""), "from b");

  // Another process replaces the file, and another truncates and rewrites it in place.
  PutFile(path + ".new", "[S]\nK=external\n");
  ASSERT_TRUE(QFile::remove(path));
  ASSERT_TRUE(QFile::rename(path + ".new", path));
  EXPECT_EQ(a.ReadString("S", "K", ""), "external");
  PutFile(path, "[S]\nK=rewritten in place\nL=1\n");
  EXPECT_EQ(b.ReadString("S", "L", ""), "1");
  a.WriteString("S", "M", "2"); // based on the new contents
  EXPECT_EQ(FileBytes(path), QByteArray("[S]\nK=rewritten in place\nL=1\nM=2\n"));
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
  EXPECT_NE(before.st_ino, after.st_ino);
  ini.WriteString("S", "K", " v ");
  struct stat same {};
  ASSERT_EQ(::stat(QFile::encodeName(path).constData(), &same), 0);
  EXPECT_EQ(same.st_ino, after.st_ino);
}

} // namespace
