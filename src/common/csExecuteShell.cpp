#include "csExecuteShell.h"

#include "Application.h"
#include "MessageBoxHost.h"
#include "Shell.h"
#include "cmIO.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

void ExploreFolder(const QString& Folder) {
  if (DirectoryExistMsg(Folder))
    ShellOpenFolder(Folder);
}

bool ShowFileInExplorer(const QString& Path) {
  return ShellShowItem(Path);
}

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
    return QFile::moveToTrash(FileName);
  if (info.isDir() && !info.isSymLink())
    return QDir(FileName).removeRecursively();
  return QFile::remove(FileName);
}
