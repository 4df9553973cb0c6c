#include "csExecuteShell.h"

#include "Shell.h"
#include "cmIO.h"

void ExploreFolder(const QString& Folder) {
  if (DirectoryExistMsg(Folder))
    ShellOpenFolder(Folder);
}

bool ShowFileInExplorer(const QString& Path) {
  return ShellShowItem(Path);
}
