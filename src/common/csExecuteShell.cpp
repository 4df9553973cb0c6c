#include "csExecuteShell.h"

#include "Application.h"
#include "FileUtils.h"
#include "MessageBoxHost.h"
#include "Shell.h"
#include "cmIO.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

void ExploreFolder(const QString& Folder) {
  // The desktop's answer is not examined: a folder that exists has been checked, and there is no
  // message of its own for a desktop that does not open it.
  if (DirectoryExistMsg(Folder))
    (void)ShellOpenFolder(Folder);
}

bool ShowFileInExplorer(const QString& Path) {
  return ShellShowItem(Path);
}

namespace {

// Qt 6.4 moves a file into "files" below the current folder, and reports success, when it cannot
// set up the user's trash (a data folder that is missing or cannot hold one). The trash is
// therefore made first, and a file that still lands outside a trash is put back.
bool MoveToTrash(const QString& FileName) {
  const QString dataHome = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
  if (dataHome.isEmpty())
    return false;
  const QString trash = dataHome + QStringLiteral("/Trash");
  if (!QFileInfo(trash).isDir()) {
    if (!CreateFolderPath(trash))
      return false;
    QFile::setPermissions(trash, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
  }
  QString inTrash;
  if (!QFile::moveToTrash(FileName, &inTrash))
    return false;
  if (QFileInfo(inTrash).isAbsolute())
    return true;
  const QFileInfo moved(inTrash);
  QFile::rename(inTrash, FileName);
  QDir top = moved.dir();
  top.cdUp();
  QFile::remove(
      top.filePath(QStringLiteral("info/") + moved.fileName() + QStringLiteral(".trashinfo")));
  top.rmdir(QStringLiteral("files"));
  top.rmdir(QStringLiteral("info"));
  return false;
}

} // namespace

bool ShellDeleteFile(const QString& FileName, bool SendToRecycleBin, bool ShowConfirm,
                     bool Silent) {
  const QFileInfo info(FileName);
  if (FileName.isEmpty() || FileName.contains(QChar(u'\0')) ||
      (!info.exists() && !info.isSymLink()))
    return false;
  if (ShowConfirm && !Silent) {
    const QString question = SendToRecycleBin ? QStringLiteral("Move this file to the trash?\n")
                                              : QStringLiteral("Delete this file for good?\n");
    if (MessageBoxShow(question + FileName, ApplicationTitle(), MB_YESNO | MB_ICONQUESTION) !=
        IDYES)
      return false;
  }
  if (SendToRecycleBin)
    return MoveToTrash(FileName);
  if (info.isDir() && !info.isSymLink())
    return QDir(FileName).removeRecursively();
  return QFile::remove(FileName);
}
