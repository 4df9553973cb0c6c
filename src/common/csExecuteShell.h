#pragma once
// Shell actions: open a folder in the file manager, show a file selected in it.

#include <QString>

// Opens Folder in the file manager when DirectoryExistMsg(Folder) holds (that check shows its
// error box otherwise); whether the desktop managed is not examined.
void ExploreFolder(const QString& Folder);

// Shows Path selected in the file manager (or opens its folder where no file manager can select
// it); true only when the desktop reports success, false when Path is empty or does not exist.
bool ShowFileInExplorer(const QString& Path);
