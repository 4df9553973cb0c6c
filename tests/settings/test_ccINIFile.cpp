/*
 * Tests the INI wrapper TIniFileEx, which binds one section at construction. Its constructor
 * creates the folder chain but not the file. Typed Read and Write overloads go to the bound
 * section, and a font is stored as a group of prefixed keys. A refused write raises
 * EIniFileException. The base TIniFile and its section-taking calls check that the wrapper's keys
 * and bytes agree with plain INI access.
 */
#include "Errors.h"
#include "TestFiles.h"
#include "TestSupport.h"
#include "ccINIFile.h"

#include <QDate>
#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

using tarn::test::ErrorText;

namespace {

// Returns an empty array when the file cannot be opened, so a missing file compares as having no
// content.
QByteArray FileBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

TEST(TIniFileEx, CreateMakesTheFolderChainButNotTheFile) {
  const QString folder = tarn::test::NewTempFolder() + "a/b/c/";
  const QString path = folder + "App.ini";
  TIniFileEx ini("AppData Settings", path);
  EXPECT_TRUE(QDir(folder).exists());
  EXPECT_FALSE(QFile::exists(path));
  EXPECT_EQ(ini.FileName(), path);
  EXPECT_EQ(ini.Section(), "AppData Settings");
  ini.Write("AutoStartUp", true);
  // The file only appears at the first write, and a true boolean is stored as 1.
  EXPECT_EQ(FileBytes(path), QByteArray("[AppData Settings]\nAutoStartUp=1\n"));
}

TEST(TIniFileEx, CreateFailsWithoutAUsableFolder) {
  // A bare file name and an empty path both lack a folder part, and both raise EInOutError.
  EXPECT_THROW(TIniFileEx("S", "App.ini"), EInOutError); // no folder part
  EXPECT_THROW(TIniFileEx("S", ""), EInOutError);
  const QString folder = tarn::test::NewTempFolder();
  QFile blocker(folder + "file");
  ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
  blocker.close();
  // A regular file named file stands where a folder is needed, so the chain cannot be made, and
  // the message ends with the folder that failed.
  const QString message =
      ErrorText<EInOutError>([&] { TIniFileEx ini("S", folder + "file/sub/App.ini"); });
  EXPECT_TRUE(message.endsWith(folder + "file/sub/")) << message.toStdString();
}

TEST(TIniFileEx, TypedValuesUseTheBoundSection) {
  const QString path = tarn::test::NewTempFolder() + "App.ini";
  TIniFileEx ini("Form1", path);
  ini.Write("Text", QStringLiteral("hello"));
  ini.Write("Literal", "from a literal");
  ini.Write("Int", -7);
  ini.Write("Yes", true);
  ini.Write("No", false);
  ini.Write("Float", 0.5);
  const double day = double(QDate(1899, 12, 30).daysTo(QDate(2024, 5, 17)));
  ini.WriteDate("Date", day);

  TIniFile plain(path); // the base's section-taking operations see the same keys
  EXPECT_EQ(plain.ReadString("Form1", "Int", ""), "-7");
  EXPECT_EQ(plain.ReadString("Form1", "Yes", ""), "1");
  EXPECT_EQ(plain.ReadString("Form1", "No", ""), "0");
  EXPECT_EQ(ini.ReadString("Form1", "Literal", ""), "from a literal");

  EXPECT_EQ(ini.Read("Text", QString()), "hello");
  EXPECT_EQ(ini.Read("Missing", "fallback"), "fallback"); // a literal default stays text
  EXPECT_EQ(ini.Read("Int", 0), -7);
  EXPECT_TRUE(ini.Read("Yes", false));
  EXPECT_FALSE(ini.Read("No", true));
  EXPECT_EQ(ini.Read("Float", 0.0), 0.5);
  EXPECT_EQ(ini.ReadDate("Date", 0), day);
  // Key and section lookups ignore case: TEXT finds Text, and form1/int finds Form1/Int.
  EXPECT_TRUE(ini.ValueExists("TEXT"));
  EXPECT_FALSE(ini.ValueExists("Missing"));
  EXPECT_TRUE(ini.ValueExists("form1", "int"));

  // Missing keys give every default.
  EXPECT_EQ(ini.Read("Missing", 42), 42);
  EXPECT_TRUE(ini.Read("Missing", true));
  EXPECT_EQ(ini.Read("Missing", 2.5), 2.5);
  EXPECT_EQ(ini.ReadDate("Missing", 3.0), 3.0);
}

TEST(TIniFileEx, BooleansAndHexadecimalIntegersReadFromTheirText) {
  const QString path = tarn::test::NewTempFolder() + "App.ini";
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write("[S]\nFlag=1\nHex=0x10\nTwo=2\n");
  f.close();
  // The section is bound as s while the file has [S], so section lookup is case-insensitive too.
  // The text 2 reads as true, and 0x10 parses as hexadecimal 16.
  TIniFileEx ini("s", path);
  EXPECT_TRUE(ini.Read("Flag", false));
  EXPECT_TRUE(ini.Read("Two", false));
  EXPECT_EQ(ini.Read("Hex", 0), 16);
}

TEST(TIniFileEx, FontGroupsAreWrittenAsFiveKeysAndReadBack) {
  const QString path = tarn::test::NewTempFolder() + "App.ini";
  TIniFileEx ini("Form1", path);
  const FontStruct font{"DejaVu Sans", 11, 0b0101, qint32(0xFF00000F)}; // a system colour
  ini.Write("Font", font);
  // The group is an empty marker key under the given name plus Name, Color, Size and Style keys
  // using that name as prefix. The colour is written as a signed 32-bit integer, so 0xFF00000F
  // appears as -16777201, and style 0b0101 appears as 5.
  EXPECT_EQ(FileBytes(path), QByteArray("[Form1]\n"
                                        "Font=\n"
                                        "FontName=DejaVu Sans\n"
                                        "FontColor=-16777201\n"
                                        "FontSize=11\n"
                                        "FontStyle=5\n"));
  EXPECT_EQ(ini.Read("Font"), font);
  // The group lookup ignores case, as plain keys do.
  EXPECT_EQ(ini.Read("font"), font);
  EXPECT_TRUE(ini.ValueExists("Font"));
  EXPECT_EQ(ini.Read("Font", QStringLiteral("x")), ""); // the marker is empty
}

TEST(TIniFileEx, FontGroupDefaultsDependOnTheNameKey) {
  const QString path = tarn::test::NewTempFolder() + "App.ini";
  TIniFileEx ini("Form1", path);
  EXPECT_EQ(ini.Read("Font"), (FontStruct{"Arial", 77, 0, 255})); // never written

  ini.Write("Only", QString()); // a marker alone is no group
  EXPECT_EQ(ini.Read("Only"), (FontStruct{"Arial", 77, 0, 255}));

  ini.Write("PartName", QStringLiteral("Mono"));
  // Once a Name key exists, the missing parts fall back to 8, 0 and 0 instead of the defaults used
  // when there is no Name key.
  EXPECT_EQ(ini.Read("Part"), (FontStruct{"Mono", 8, 0, 0}));

  ini.Write("WideName", QStringLiteral("Serif"));
  ini.Write("WideStyle", 0x10F); // only the low byte is the style
  EXPECT_EQ(ini.Read("Wide").Style, 0x0F);
}

TEST(TIniFileEx, ObjectsOnOneFileSeeEachOthersWrites) {
  const QString path = tarn::test::NewTempFolder() + "App.ini";
  TIniFileEx settings("AppData Settings", path);
  TIniFileEx form("Form1", path);
  settings.Write("Opacity", 250);
  form.Write("Width", 640);
  // Two objects on one path each see the other's section, so a write by one is visible to the
  // other's next read.
  EXPECT_EQ(form.ReadInteger("AppData Settings", "Opacity", 0), 250);
  EXPECT_EQ(settings.ReadInteger("Form1", "Width", 0), 640);
}

TEST(TIniFileEx, ARefusedWriteRaisesEIniFileException) {
  const QString folder = tarn::test::NewTempFolder();
  const QString path = folder + "App.ini";
  TIniFileEx ini("S", path);
  QDir().mkpath(path); // a folder takes the file's place
  // With a folder at the file's path the write cannot land and raises EIniFileException, and the
  // Read that follows falls back to its default.
  EXPECT_THROW(ini.Write("Key", 1), EIniFileException);
  EXPECT_EQ(ini.Read("Key", 5), 5);
}

} // namespace
