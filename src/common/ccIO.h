#pragma once
// Path and folder helpers. Paths are Linux paths with '/' as the delimiter; the drive-letter
// rules (DriveNumber, and PathColonsValid in cmIO) are text rules kept for stored Windows paths.

#include <QChar>
#include <QString>

#include <cstdint>

constexpr QChar PathDelim = u'/';

// False for empty text and when the last character is a space; otherwise whether Folder is a
// directory (a symbolic link to one counts only when FollowLink is set).
bool FolderExists(const QString& Folder, bool FollowLink = true);

// Empty stays empty; otherwise Path with a '/' appended unless it ends with one.
QString WithTrailingDelimiter(const QString& Path);

// False for empty text or when Path holds one of " * < > ? |. The delimiter '/', '\', ':',
// control characters and every character above 255 are allowed.
bool PathCharsAllowed(const QString& Path);

// Results of ForceDirectories.
constexpr int fdNotCreated = -1;
constexpr int fdExisted = 0;
constexpr int fdCreated = 1;

// Creates Folder with all missing parents: 0 when it existed, 1 when it was created, -1 when it
// could not be (a path that PathCharsAllowed rejects, a NUL character or a final space counts as
// not created, and nothing is made). An empty Folder is an assertion failure.
[[nodiscard]] int ForceDirectories(const QString& Folder);

// The folder part of FileName with a trailing delimiter ("" for a bare name). For an empty
// name or one that PathCharsAllowed rejects: empty text when EmptyIfInvalid, otherwise an
// Exception "The path is invalid!\r\n" + FileName.
QString FolderOfFile(const QString& FileName, bool EmptyIfInvalid);

// The file-name part cut before its last dot (".cfg" gives "", "a.b.c" gives "a.b").
QString NameWithoutExt(const QString& FileName);

// The extension with its dot, upper-cased ("" when the name has none).
QString UpperExt(const QString& FileName);

bool IsJpegExt(const QString& FileName);     // .JPG .JPEG .JPE .JFIF .JP
bool IsJpeg2000Ext(const QString& FileName); // .J2K .JPC .JP2
bool IsWb1Ext(const QString& FileName);      // .WB1

// The user's documents folder with a trailing delimiter; empty when the desktop names none.
QString DocumentsFolder();

// The temporary folder with a trailing delimiter; empty when there is none.
QString TempFolder();

// 'A' (or 'a') gives 1, 'C' gives 3: the letter's code minus 64 after upper-casing a..z.
// A code outside 64..319 raises ERangeError.
std::uint8_t DriveNumber(QChar Letter);
