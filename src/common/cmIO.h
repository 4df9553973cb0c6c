#pragma once
// Existence checks that tell the user what is wrong: each shows an error box (ShowError) when
// the check fails, then returns false and changes nothing.

#include <QString>

// True when FileName names an existing file (links followed). Otherwise shows
// "File does not exist!\r\n" + FileName, or "No file specified!" for an empty name.
[[nodiscard]] bool FileExistsNotify(const QString& FileName);

// True when FolderExists(Folder). Otherwise shows "DirectoryExistMsg: No folder specified!" for
// an empty Folder, "Folder does not exist:\r\n" + Folder for a full path (one starting with '/'
// or holding a drive colon), and "A relative path was provided instead of a full path!\r\n" +
// Folder for any other.
[[nodiscard]] bool DirectoryExistMsg(const QString& Folder);

// ForceDirectories(Folder): true when the folder existed or was created; otherwise shows
// "Cannot create folder: " + Folder + a line break + the likely reasons, and returns false.
[[nodiscard]] bool ForceFolderNotify(const QString& Folder);

// True when no drive colon is misplaced: a colon may appear only as the second character of a
// drive letter at the start, after an optional "\\?\" or "\\?\UNC\" prefix. Empty (after
// trimming) is valid.
bool PathColonsValid(const QString& Path);
