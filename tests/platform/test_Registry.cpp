/*
 * Tests a registry emulation that keeps each key as a section of one INI file in the user's config
 * folder, and turns values under the Run key into desktop entries in an autostart folder. The
 * fixture deletes both the store and that folder before each test, so every test starts empty. The
 * tests cover creating and finding keys, path matching that ignores case and outer backslashes,
 * read-only handles, deletion, refusal on the other root or on an unwritable store, and how Run
 * paths and names are escaped into entry files.
 */
#include "IniFiles.h"
#include "Registry.h"
#include "TestSupport.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace {

// The Run key written with a leading backslash; one test spells it in lower case and still reaches
// the autostart folder.
const QString RunKey = QStringLiteral("\\Software\\Microsoft\\Windows\\CurrentVersion\\Run");

// An unreadable or missing file gives an empty array, so it never equals any of the non-empty
// contents the tests expect.
QByteArray FileBytes(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Each test starts from an empty registry inside the test process's private config folder.
class Registry : public ::testing::Test {
protected:
  // Checked before the removals below, so a store path outside the test root stops the test before
  // any real user file is deleted.
  void SetUp() override {
    ASSERT_TRUE(TRegistry::StoreFileName().startsWith(tarn::test::TestRoot()));
    QFile::remove(TRegistry::StoreFileName());
    // Run values live apart from the INI store, so the autostart folder is cleared as well.
    QDir(TRegistry::AutostartFolder()).removeRecursively();
  }
};

TEST_F(Registry, KeysAreSectionsOfOneIniFileInTheConfigFolder) {
  EXPECT_EQ(TRegistry::StoreFileName(),
            QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
                "/tarn-registry.ini");
  {
    TRegistry reg;
    EXPECT_EQ(reg.RootKey(), HKEY_CURRENT_USER);
    // Without the create flag, a missing key is not opened; the next call creates it.
    EXPECT_FALSE(reg.OpenKey("Software\\Vexalon\\App", false)); // missing, not created
    ASSERT_TRUE(reg.OpenKey("Software\\Vexalon\\App", true));
    EXPECT_EQ(reg.CurrentPath(), "Software\\Vexalon\\App");
    reg.WriteString("App data path", "/home/u/.config/App/");
    reg.WriteString("Install path", "/opt/app/");
    reg.CloseKey();
  }
  // The file holds one section named by the key path without a leading backslash, then the values
  // in the order they were written, each line ending in a newline.
  EXPECT_EQ(FileBytes(TRegistry::StoreFileName()), QByteArray("[Software\\Vexalon\\App]\n"
                                                              "App data path=/home/u/.config/App/\n"
                                                              "Install path=/opt/app/\n"));

  // A KEY_READ handle reads normally, but WriteString throws and DeleteValue returns false,
  // leaving the stored value as it was.
  TRegistry reg(KEY_READ);
  // A key exists when a section lies at or below it, so the parent of the only section written
  // counts. A mere prefix of a segment, as on the fourth check, does not.
  EXPECT_TRUE(reg.KeyExists("\\SOFTWARE\\vexalon"));
  EXPECT_TRUE(reg.KeyExists("Software\\Vexalon\\App\\"));
  EXPECT_FALSE(reg.KeyExists("Software\\Vexalon\\Other"));
  EXPECT_FALSE(reg.KeyExists("Software\\Vex"));
  ASSERT_TRUE(reg.OpenKeyReadOnly("\\SOFTWARE\\VEXALON\\app"));
  EXPECT_TRUE(reg.ValueExists("install PATH"));
  EXPECT_EQ(reg.ReadString("Install Path"), "/opt/app/");
  EXPECT_EQ(reg.ReadString("Missing"), "");
  // Names keep the case they were written with and come back in file order.
  EXPECT_EQ(reg.GetValueNames(), (QStringList{"App data path", "Install path"}));
  EXPECT_THROW(reg.WriteString("Install path", "/elsewhere"), ERegistryException);
  EXPECT_FALSE(reg.DeleteValue("Install path"));
  EXPECT_EQ(reg.ReadString("Install path"), "/opt/app/");

  // Relative paths go below the open key.
  TRegistry parent;
  ASSERT_TRUE(parent.OpenKey("Software", false));
  EXPECT_EQ(parent.GetKeyNames(), QStringList{"Vexalon"});
  // A path without a leading backslash goes below the key already open, so the two parts join into
  // the full path.
  ASSERT_TRUE(parent.OpenKey("Vexalon\\App", false));
  EXPECT_EQ(parent.CurrentPath(), "Software\\Vexalon\\App");
}

TEST_F(Registry, ValuesAndKeysCanBeDeleted) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\App", true));
  reg.WriteString("DisplayName", "App");
  reg.WriteString("UninstallString", "/opt/app/system/Uninstall.exe");
  // Value names match without regard to case; deleting the same value a second time reports false.
  EXPECT_TRUE(reg.DeleteValue("displayname"));
  EXPECT_FALSE(reg.DeleteValue("displayname"));
  EXPECT_FALSE(reg.ValueExists("DisplayName"));
  EXPECT_TRUE(reg.ValueExists("UninstallString"));
  reg.CloseKey();
  // Deleting a key removes the keys below it as well, so App goes with its parent; a key that does
  // not exist gives false.
  EXPECT_TRUE(reg.DeleteKey("SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall"));
  EXPECT_FALSE(reg.KeyExists("Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\App"));
  EXPECT_FALSE(reg.DeleteKey("Software\\Nothing"));
}

// With no key open, writing throws and reading yields empty. Under HKEY_LOCAL_MACHINE, OpenKey
// fails even with create, the Run key included, and the store file is never made.
TEST_F(Registry, WithoutAnOpenKeyOrOnAnotherRootNothingIsWritten) {
  TRegistry reg;
  EXPECT_THROW(reg.WriteString("Name", "v"), ERegistryException);
  EXPECT_EQ(reg.ReadString("Name"), "");
  EXPECT_FALSE(reg.ValueExists("Name"));
  reg.SetRootKey(HKEY_LOCAL_MACHINE);
  EXPECT_FALSE(reg.OpenKey("Software\\Vexalon\\App", true));
  EXPECT_FALSE(reg.OpenKey(RunKey, true));
  EXPECT_FALSE(QFile::exists(TRegistry::StoreFileName()));
}

TEST_F(Registry, AStoreThatCannotBeWrittenFailsCleanly) {
  // The store's folder blocked by a plain file: refused even for root.
  const QString folder = QFileInfo(TRegistry::StoreFileName()).absolutePath();
  QDir().mkpath(folder);
  // A directory at the file's own path makes the save fail even for root, who would ignore a
  // permission bit.
  QDir().mkpath(TRegistry::StoreFileName()); // a folder where the file should be
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("Software\\Vexalon\\App", true));
  // The failed write throws, and the value is not kept in memory either.
  EXPECT_THROW(reg.WriteString("Install path", "/opt"), ERegistryException);
  EXPECT_EQ(reg.ReadString("Install path"), "");
  // QFile::remove in the next SetUp cannot delete a directory, so it is removed here.
  QDir(TRegistry::StoreFileName()).removeRecursively();
}

// ---- The Run key ------------------------------------------------------------------------------

TEST_F(Registry, RunValuesAreAutostartDesktopEntries) {
  TRegistry reg;
  // Each Run value becomes a file named after the value, and the quoted data is copied unchanged
  // into Exec because it holds nothing to escape.
  ASSERT_TRUE(reg.OpenKey(RunKey, true));
  reg.WriteString("Tool", "\"/opt/Tool/Tool\"");
  const QString entry = TRegistry::AutostartFolder() + "/Tool.desktop";
  EXPECT_EQ(FileBytes(entry), QByteArray("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Version=1.0\n"
                                         "Name=Tool\n"
                                         "Exec=\"/opt/Tool/Tool\"\n"
                                         "Terminal=false\n"));
  EXPECT_TRUE(reg.ValueExists("TOOL"));
  EXPECT_EQ(reg.ReadString("tool"), "\"/opt/Tool/Tool\"");
  EXPECT_EQ(reg.GetValueNames(), QStringList{"Tool"});

  // The name is matched without regard to case, so the existing entry is rewritten and no
  // lower-case file appears.
  reg.WriteString("tool", "\"/opt/Tool2/Tool\""); // the same value, the same file
  EXPECT_EQ(QDir(TRegistry::AutostartFolder()).entryList(QDir::Files), QStringList{"Tool.desktop"});
  EXPECT_EQ(reg.ReadString("Tool"), "\"/opt/Tool2/Tool\"");

  EXPECT_TRUE(reg.DeleteValue("Tool"));
  EXPECT_FALSE(QFile::exists(entry));
  EXPECT_FALSE(reg.DeleteValue("Tool")); // already gone
  EXPECT_FALSE(reg.ValueExists("Tool"));
  // The Run key itself cannot be deleted.
  EXPECT_FALSE(reg.DeleteKey(RunKey));
}

// Inside Exec's quotes, a quote, dollar sign, backtick or backslash first gets a backslash, and
// then every backslash is doubled again as the file's string escape. For example, a quote ends up
// as two backslashes and a quote, and a backslash ends up as four backslashes. Percent signs are
// doubled, and a newline becomes the two characters \n. Spaces and semicolons stay as they are
// because the quotes already hold them.
TEST_F(Registry, ARunPathStaysOneArgumentWhateverItHolds) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey("\\software\\microsoft\\windows\\currentversion\\run", true));
  const struct {
    QString path;
    QByteArray exec; // the Exec line as the desktop-entry rules want it
  } cases[] = {
      {"/opt/my apps/Tool", "Exec=\"/opt/my apps/Tool\""},
      {"/opt/say \"hi\"/Tool", "Exec=\"/opt/say \\\\\"hi\\\\\"/Tool\""},
      {"/opt/a;rm -rf ~/x", "Exec=\"/opt/a;rm -rf ~/x\""},
      {"/opt/$HOME/`id`/Tool", "Exec=\"/opt/\\\\$HOME/\\\\`id\\\\`/Tool\""},
      {"/opt/100%/%f", "Exec=\"/opt/100%%/%%f\""},
      {"/opt/back\\slash", "Exec=\"/opt/back\\\\\\\\slash\""},
      {"/opt/new\nline", "Exec=\"/opt/new\\nline\""},
      {"/opt/x\" --evil \"y", "Exec=\"/opt/x\\\\\" --evil \\\\\"y\""},
  };
  for (const auto& c : cases) {
    reg.WriteString("Tool", u'"' + c.path + u'"');
    const QByteArray bytes = FileBytes(TRegistry::AutostartFolder() + "/Tool.desktop");
    EXPECT_TRUE(bytes.contains("\n" + c.exec + "\n")) << bytes.toStdString();
    // Reading undoes every escape and returns the path wrapped in quotes.
    EXPECT_EQ(reg.ReadString("Tool"), u'"' + c.path + u'"') << c.path.toStdString();
  }
  // Data without quotes is the path all the same.
  reg.WriteString("Tool", "/opt/plain path/Tool");
  EXPECT_EQ(reg.ReadString("Tool"), "\"/opt/plain path/Tool\"");
  // An empty path between quotes and an empty value name are both refused.
  EXPECT_THROW(reg.WriteString("Tool", "\"\""), ERegistryException);
  EXPECT_THROW(reg.WriteString("", "\"/opt/x\""), ERegistryException);
}

// Each name yields its own file directly in the folder; none is hidden and none lands in the
// parent folder. Every name still reads back unchanged through ValueExists, ReadString and
// GetValueNames.
TEST_F(Registry, RunValueNamesStayInsideTheAutostartFolder) {
  TRegistry reg;
  ASSERT_TRUE(reg.OpenKey(RunKey, true));
  const QString names[] = {"../../escape", "a/b", ".hidden", "50%", "tab\tname", " lead"};
  for (const QString& name : names)
    reg.WriteString(name, "\"/opt/x\"");
  const QStringList files = QDir(TRegistry::AutostartFolder())
                                .entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
  EXPECT_EQ(files.size(), qsizetype(std::size(names)));
  for (const QString& file : files)
    EXPECT_FALSE(file.startsWith('.')) << file.toStdString();
  EXPECT_EQ(QDir(TRegistry::AutostartFolder() + "/..").entryList({"*.desktop"}), QStringList{});
  for (const QString& name : names) {
    EXPECT_TRUE(reg.ValueExists(name)) << name.toStdString();
    EXPECT_EQ(reg.ReadString(name), "\"/opt/x\"");
  }
  // The listing order of the entry files is not fixed, so both lists are sorted before comparing.
  QStringList listed = reg.GetValueNames();
  QStringList expected(std::begin(names), std::end(names));
  listed.sort();
  expected.sort();
  // A leading space in the Name line is stored as \s, the desktop-entry escape for it.
  EXPECT_EQ(listed, expected);
  // The name itself is kept in the entry's Name line.
  EXPECT_TRUE(
      FileBytes(TRegistry::AutostartFolder() + "/ lead.desktop").contains("\nName=\\slead\n"));
}

} // namespace
