#include "cbAppIdentity.h"

#include "Errors.h"
#include "IOUtils.h"
#include "ccIO.h"

#include <QStandardPaths>

#include <mutex>

namespace {

std::mutex NameLock;
QString& Name() {
  static QString name;
  return name;
}

// The name the folder operations build on, checked each time: a name that cannot be a folder
// name must never reach the file system.
QString CheckedAppName() {
  const QString name = AppName();
  Assert(!name.isEmpty(), QStringLiteral("AppName is empty!"));
  Assert(TPath::HasValidFileNameChars(name, false),
         QStringLiteral("Invalid chars in AppName: ") + name);
  return name;
}

} // namespace

QString AppName() {
  std::lock_guard lock(NameLock);
  return Name();
}

void SetAppName(const QString& NewName) {
  std::lock_guard lock(NameLock);
  Name() = NewName;
}

bool AppNameHasValidChars(const QString& Name) {
  return TPath::HasValidPathChars(Name, false);
}

QString AppDataFolder(bool ForceDir) {
  const QString name = CheckedAppName();
  const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  Assert(!base.isEmpty(), QStringLiteral("The user's config folder is unknown!"));
  const QString folder = WithTrailingDelimiter(base) + name + PathDelim;
  // A folder that cannot be made fails the first write there, with its reason.
  if (ForceDir)
    (void)ForceDirectories(folder);
  return folder;
}

QString IniFile() {
  const QString name = CheckedAppName();
  return AppDataFolder(false) + name + QStringLiteral(".ini");
}
