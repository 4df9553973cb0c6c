/*
 * Existence and creation checks that, on failure, choose an error text for the case and show it
 * through ShowError, plus a text-only check of where colons may stand in a path. The file test
 * goes straight to stat, so links are followed and directories do not count as files.
 */
#include "cmIO.h"

#include "cbDialogs.h"
#include "ccIO.h"

#include <QFile>

#include <sys/stat.h>

namespace {

bool FileExists(const QString& FileName) {
  if (FileName.isEmpty() || FileName.contains(QChar(u'\0')))
    return false;
  struct stat info {};
  return stat(QFile::encodeName(FileName).constData(), &info) == 0 && !S_ISDIR(info.st_mode);
}

// Leading and trailing spaces and control characters removed.
QString TrimBlanks(const QString& Text) {
  qsizetype first = 0;
  qsizetype last = Text.size();
  // Every code up to the space, control characters included, counts as blank.
  while (first < last && Text.at(first).unicode() <= u' ')
    ++first;
  while (last > first && Text.at(last - 1).unicode() <= u' ')
    --last;
  return Text.mid(first, last - first);
}

bool IsDriveLetter(QChar C) {
  return (C >= u'A' && C <= u'Z') || (C >= u'a' && C <= u'z');
}

} // namespace

bool FileExistsNotify(const QString& FileName) {
  if (FileExists(FileName))
    return true;
  if (FileName.isEmpty())
    ShowError(QStringLiteral("No file specified!"));
  else
    ShowError(QStringLiteral("File does not exist!\r\n") + FileName);
  return false;
}

bool DirectoryExistMsg(const QString& Folder) {
  if (FolderExists(Folder))
    return true;
  if (Folder.isEmpty())
    ShowError(QStringLiteral("DirectoryExistMsg: No folder specified!"));
  else if (Folder.startsWith(PathDelim) || Folder.contains(u':'))
    ShowError(QStringLiteral("Folder does not exist:\r\n") + Folder);
  else
    ShowError(QStringLiteral("A relative path was provided instead of a full path!\r\n") + Folder);
  return false;
}

bool ForceFolderNotify(const QString& Folder) {
  if (ForceDirectories(Folder) != fdNotCreated)
    return true;
  ShowError(QStringLiteral("Cannot create folder: ") + Folder + QStringLiteral("\r\n") +
            QStringLiteral("Probably you are trying to write to a folder to which you don't have "
                           "write permissions, or, the folder you want to create is invalid."));
  return false;
}

bool PathColonsValid(const QString& Path) {
  if (TrimBlanks(Path).isEmpty())
    return true;
  qsizetype start = 0; // 0-based search start
  if (Path.startsWith(QLatin1String("\\\\?\\UNC\\")))
    start = 8;
  else if (Path.startsWith(QLatin1String("\\\\?\\")))
    start = 4;
  // "\\?\C:\a" skips the prefix to start 4, then the drive to 6, finds no later colon and is
  // valid; "C:\a:b" finds a colon at 4 and is not.
  if (Path.size() >= start + 2 && IsDriveLetter(Path.at(start)) && Path.at(start + 1) == u':')
    start += 2;
  return Path.indexOf(u':', start) < 0;
}
