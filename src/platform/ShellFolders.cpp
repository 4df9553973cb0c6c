// The folder queries of Shell.h, apart from the shell actions: a program that only asks for a
// folder does not link the desktop services and the session bus behind those.

#include "Shell.h"

#include <QDir>
#include <QStandardPaths>

QString DocumentsPath() {
  return QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
}

QString TempPath() {
  return QDir::tempPath();
}
