/*
 * Path helpers that work on text with '/' as the delimiter, and on the file system through stat,
 * lstat and CreateFolderPath. FolderExists screens names before asking the system, and
 * ForceDirectories relies on it to tell an existing folder from one to create. FolderOfFile and
 * the extension tests share the same delimiter search, so a dot in the folder part never counts as
 * an extension.
 */
#include "ccIO.h"

#include "Errors.h"
#include "FileUtils.h"
#include "Shell.h"

#include <QFile>

#include <sys/stat.h>

namespace {

// Index of the last delimiter of the folder part, -1 when there is none.
qsizetype LastDelimiter(const QString& FileName) {
  return FileName.lastIndexOf(PathDelim);
}

QString ExtractFileName(const QString& FileName) {
  return FileName.mid(LastDelimiter(FileName) + 1);
}

// The text before the last delimiter; the delimiter stays when nothing but delimiters precedes
// it, so "/x" gives "/" and "a/x" gives "a".
QString ExtractFileDir(const QString& FileName) {
  qsizetype i = LastDelimiter(FileName);
  // Steps back over the delimiter unless another delimiter precedes it: "a/x" has i = 1 and gives
  // "a", "/x" keeps i = 0 and gives "/", and a bare name has i = -1 and gives empty text.
  if (i > 0 && FileName.at(i - 1) != PathDelim)
    --i;
  return FileName.left(i + 1);
}

} // namespace

bool FolderExists(const QString& Folder, bool FollowLink) {
  // A NUL would cut the name short once it becomes a C string, so it is refused before encoding.
  if (Folder.isEmpty() || Folder.back() == u' ' || Folder.contains(QChar(u'\0')))
    return false;
  const QByteArray name = QFile::encodeName(Folder);
  struct stat info {};
  // lstat reports the link itself, so without FollowLink a link to a folder is not a folder.
  const int rc = FollowLink ? stat(name.constData(), &info) : lstat(name.constData(), &info);
  return rc == 0 && S_ISDIR(info.st_mode);
}

QString WithTrailingDelimiter(const QString& Path) {
  if (Path.isEmpty() || Path.back() == PathDelim)
    return Path;
  return Path + PathDelim;
}

bool PathCharsAllowed(const QString& Path) {
  if (Path.isEmpty())
    return false;
  for (const QChar c : Path) {
    switch (c.unicode()) {
    case u'"':
    case u'*':
    case u'<':
    case u'>':
    case u'?':
    case u'|':
      return false;
    default:
      break;
    }
  }
  return true;
}

int ForceDirectories(const QString& Folder) {
  Assert(!Folder.isEmpty(), QStringLiteral("ForceDirectories - Parameter is empty!"));
  if (FolderExists(Folder))
    return fdExisted;
  // A name the system would never find again is refused before anything is made: a folder
  // whose name ends in a space is never reported as existing.
  if (!PathCharsAllowed(Folder) || Folder.contains(QChar(u'\0')) || Folder.back() == u' ')
    return fdNotCreated;
  return CreateFolderPath(Folder) ? fdCreated : fdNotCreated;
}

QString FolderOfFile(const QString& FileName, bool EmptyIfInvalid) {
  if (FileName.isEmpty() || !PathCharsAllowed(FileName)) {
    if (EmptyIfInvalid)
      return QString();
    throw Exception(QStringLiteral("The path is invalid!\r\n") + FileName);
  }
  return WithTrailingDelimiter(ExtractFileDir(FileName));
}

QString NameWithoutExt(const QString& FileName) {
  const QString name = ExtractFileName(FileName);
  const qsizetype dot = name.lastIndexOf(u'.');
  return dot < 0 ? name : name.left(dot);
}

QString UpperExt(const QString& FileName) {
  const qsizetype dot = FileName.lastIndexOf(u'.');
  // A dot before the last delimiter lies in the folder part, so "a.b/c" has no extension.
  if (dot < 0 || dot < LastDelimiter(FileName))
    return QString();
  return FileName.mid(dot).toUpper();
}

bool IsJpegExt(const QString& FileName) {
  const QString ext = UpperExt(FileName);
  return ext == QLatin1String(".JPG") || ext == QLatin1String(".JPEG") ||
         ext == QLatin1String(".JPE") || ext == QLatin1String(".JFIF") ||
         ext == QLatin1String(".JP");
}

bool IsJpeg2000Ext(const QString& FileName) {
  const QString ext = UpperExt(FileName);
  return ext == QLatin1String(".J2K") || ext == QLatin1String(".JPC") ||
         ext == QLatin1String(".JP2");
}

bool IsWb1Ext(const QString& FileName) {
  return UpperExt(FileName) == QLatin1String(".WB1");
}

QString DocumentsFolder() {
  return WithTrailingDelimiter(DocumentsPath());
}

QString TempFolder() {
  return WithTrailingDelimiter(TempPath());
}

std::uint8_t DriveNumber(QChar Letter) {
  int code = Letter.unicode();
  if (code >= 'a' && code <= 'z')
    code -= 'a' - 'A';
  // The accepted codes, less 64, are 0..255 and so fit the std::uint8_t result; 'c' becomes 'C',
  // code 67, giving 3.
  RangeCheck(code, 64, 319);
  return static_cast<std::uint8_t>(code - 64);
}
