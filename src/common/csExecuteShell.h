#pragma once
// Shell actions: open a folder in the file manager, show a file selected in it.

#include <QString>

// Opens Folder in the file manager when DirectoryExistMsg(Folder) holds (that check shows its
// error box otherwise); whether the desktop managed is not examined.
void ExploreFolder(const QString& Folder);

// Shows Path selected in the file manager (or opens its folder where no file manager can select
// it); true only when the desktop reports success, false when Path is empty or does not exist.
[[nodiscard]] bool ShowFileInExplorer(const QString& Path);

// Deletes FileName (a file, or a folder with all it holds) the way the shell's file operation
// does: to the trash (QFile::moveToTrash, the freedesktop trash) when SendToRecycleBin, otherwise
// for good. With ShowConfirm and not Silent the user is asked first ("Yes" goes on); Silent asks
// nothing. True when it was deleted; false when it does not exist, the user said no, or the
// file system refused (the file then stays where it was). A symbolic link is deleted itself,
// never what it points to.
[[nodiscard]] bool ShellDeleteFile(const QString& FileName, bool SendToRecycleBin, bool ShowConfirm,
                                   bool Silent);
