/*
 * Emulates the current-user branch of a registry on files. Keys are backslash paths stored as
 * sections of one INI file in the user's config folder. The Run key is mapped instead to desktop
 * entries in the autostart folder, one file per value, whose Exec line holds the program path. A
 * TRegistry keeps one open key (path and read-only flag): OpenKey or OpenKeyReadOnly sets it,
 * value calls act on it, and CloseKey clears it. Any other root key makes every call fail or
 * return nothing.
 */
#include "Registry.h"

#include "FileUtils.h"
#include "IniFiles.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace {

QString ConfigFolder() {
  return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
}

// Splitting with SkipEmptyParts drops leading, trailing and doubled backslashes:
// "\Software\\Tarn\" becomes "Software\Tarn", and a path of backslashes alone becomes empty,
// meaning the root.
QString Normalize(const QString& Path) {
  return Path.split(u'\\', Qt::SkipEmptyParts).join(u'\\');
}

// Key paths and value names match without regard to case throughout.
bool SamePath(const QString& A, const QString& B) {
  return A.compare(B, Qt::CaseInsensitive) == 0;
}

// ---- Desktop entries of the Run key -----------------------------------------------------------

// A value name becomes a file name that stays inside the autostart folder: "/", "%", control
// characters and a leading "." are percent-encoded.
QString EntryFileName(const QString& Name) {
  // Works on UTF-8 bytes, so each escaped byte is two hex digits: "a/b" becomes "a%2Fb.desktop"
  // and ".x" becomes "%2Ex.desktop". Bytes of non-ASCII characters pass through unchanged.
  const QByteArray utf8 = Name.toUtf8();
  QByteArray out;
  for (qsizetype i = 0; i < utf8.size(); ++i) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    if (b < 0x20 || b == 0x7F || b == '/' || b == '%' || (i == 0 && b == '.'))
      out += '%' + QByteArray::number(b, 16).rightJustified(2, '0').toUpper();
    else
      out += char(b);
  }
  return QString::fromUtf8(out) + QStringLiteral(".desktop");
}

QString EntryValueName(const QString& FileName) {
  QString base = FileName;
  base.chop(int(qstrlen(".desktop")));
  // The inverse of EntryFileName, which also decodes any other percent sequence in a file named by
  // hand.
  return QString::fromUtf8(QByteArray::fromPercentEncoding(base.toUtf8()));
}

// The full path of the entry for a value name, compared without regard to case; empty when
// there is none.
QString FindEntry(const QString& Name) {
  if (Name.isEmpty())
    return QString();
  const QString folder = TRegistry::AutostartFolder() + u'/';
  // The encoded name is tried first; only when that file is missing is the folder scanned, so
  // "Tarn" also finds "tarn.desktop". QDir::Hidden lets the scan see files whose names begin with
  // a dot.
  const QString exact = folder + EntryFileName(Name);
  if (QFile::exists(exact))
    return exact;
  const QStringList files =
      QDir(folder).entryList({QStringLiteral("*.desktop")}, QDir::Files | QDir::Hidden);
  for (const QString& file : files)
    if (SamePath(EntryValueName(file), Name))
      return folder + file;
  return QString();
}

// Escapes of a desktop-entry string value.
QString EscapeEntryString(const QString& Text) {
  QString out;
  for (qsizetype i = 0; i < Text.size(); ++i) {
    const QChar c = Text[i];
    switch (c.unicode()) {
    case '\\':
      out += u"\\\\";
      break;
    case '\n':
      out += u"\\n";
      break;
    case '\r':
      out += u"\\r";
      break;
    case '\t':
      out += u"\\t";
      break;
    // Only a leading space is escaped as "\s", so it survives the skipping of blanks after "="
    // that ReadEntryData does.
    case ' ':
      out += i == 0 ? u"\\s" : u" ";
      break;
    default:
      out += c;
    }
  }
  return out;
}

QString UnescapeEntryString(QStringView Text) {
  QString out;
  for (qsizetype i = 0; i < Text.size(); ++i) {
    if (Text[i] == u'\\' && i + 1 < Text.size()) {
      const QChar n = Text[++i];
      switch (n.unicode()) {
      case 's':
        out += u' ';
        break;
      case 'n':
        out += u'\n';
        break;
      case 'r':
        out += u'\r';
        break;
      case 't':
        out += u'\t';
        break;
      case '\\':
        out += u'\\';
        break;
      // An unknown escape keeps both the backslash and the character, and a lone backslash at the
      // end is kept as well.
      default:
        out += u'\\';
        out += n;
      }
    } else {
      out += Text[i];
    }
  }
  return out;
}

// The program path as one quoted Exec argument: whatever the path holds, it stays one argument
// and no field code.
QString QuoteExecArgument(const QString& Path) {
  // Inside the quotes, a backslash guards the four characters special there, and "%" is doubled so
  // that no field code such as "%f" appears. A path /a$b becomes "/a\$b", and EscapeEntryString
  // then doubles that backslash in the file.
  QString out = QStringLiteral("\"");
  for (const QChar c : Path) {
    if (c == u'"' || c == u'`' || c == u'$' || c == u'\\') {
      out += u'\\';
      out += c;
    } else if (c == u'%') {
      out += u"%%";
    } else {
      out += c;
    }
  }
  out += u'"';
  return out;
}

// Splits at whitespace outside quotes. Inside quotes, a backslash takes the next character
// literally, and a quote may open in the middle of a token, so a"b c" gives one argument, "ab c".
// "%%" becomes "%" only after the split.
QStringList SplitExec(const QString& Exec) {
  QStringList args;
  QString current;
  bool inQuote = false, inToken = false;
  for (qsizetype i = 0; i < Exec.size(); ++i) {
    const QChar c = Exec[i];
    if (inQuote) {
      if (c == u'\\' && i + 1 < Exec.size())
        current += Exec[++i];
      else if (c == u'"')
        inQuote = false;
      else
        current += c;
    } else if (c.isSpace()) {
      if (inToken)
        args.push_back(current);
      current.clear();
      inToken = false;
    } else {
      inToken = true;
      if (c == u'"')
        inQuote = true;
      else
        current += c;
    }
  }
  if (inToken)
    args.push_back(current);
  for (QString& arg : args)
    arg.replace(QStringLiteral("%%"), QStringLiteral("%"));
  return args;
}

// The value's data as written: a lone program path comes back in double quotes.
QString ReadEntryData(const QString& FileName) {
  QFile f(FileName);
  if (!f.open(QIODevice::ReadOnly))
    return QString();
  const QStringList lines = QString::fromUtf8(f.readAll()).split(u'\n');
  bool inGroup = false;
  // Only lines of the [Desktop Entry] group count, and the first Exec key found there wins.
  for (QString line : lines) {
    if (line.endsWith(u'\r'))
      line.chop(1);
    const QString trimmed = line.trimmed();
    if (trimmed.startsWith(u'[')) {
      inGroup = trimmed == u"[Desktop Entry]";
      continue;
    }
    if (!inGroup)
      continue;
    const qsizetype eq = line.indexOf(u'=');
    if (eq < 0 || line.left(eq).trimmed() != u"Exec")
      continue;
    qsizetype start = eq + 1;
    while (start < line.size() && (line[start] == u' ' || line[start] == u'\t'))
      ++start;
    const QString exec = UnescapeEntryString(QStringView(line).mid(start));
    const QStringList args = SplitExec(exec);
    // A single argument comes back quoted: Exec="/opt/x" reads as "\"/opt/x\"". An Exec line with
    // several arguments comes back as its unescaped text.
    return args.size() == 1 ? u'"' + args.front() + u'"' : exec;
  }
  return QString();
}

void WriteEntry(const QString& Name, const QString& Data) {
  const auto refuse = [&Name](const QString& reason) {
    throw ERegistryException(QStringLiteral("Failed to set data for '%1': %2").arg(Name, reason));
  };
  QString path = Data;
  // Only one pair of surrounding quotes is stripped. The rest is taken as the path, so data
  // holding arguments becomes one quoted argument with spaces in it.
  if (path.size() >= 2 && path.startsWith(u'"') && path.endsWith(u'"'))
    path = path.mid(1, path.size() - 2);
  if (Name.isEmpty())
    refuse(QStringLiteral("a start-up entry needs a name"));
  if (path.isEmpty() || path.contains(QChar(0)))
    refuse(QStringLiteral("not a program path"));
  const QString folder = TRegistry::AutostartFolder();
  if (!CreateFolderPath(folder))
    refuse(QStringLiteral("cannot create %1").arg(folder));
  // Rewrites an existing entry whatever the case of its name, so writing "Tarn" does not add a
  // second file beside "tarn.desktop".
  QString file = FindEntry(Name);
  if (file.isEmpty())
    file = folder + u'/' + EntryFileName(Name);
  const QString text =
      QStringLiteral("[Desktop Entry]\n"
                     "Type=Application\n"
                     "Version=1.0\n"
                     "Name=%1\n"
                     "Exec=%2\n"
                     "Terminal=false\n")
          .arg(EscapeEntryString(Name), EscapeEntryString(QuoteExecArgument(path)));
  RFileWriteFailure failure;
  // The atomic write leaves either the old entry or the new one, and its failure reason becomes
  // the exception text.
  if (!TryWriteFileAtomically(file, text.toUtf8(), failure))
    refuse(failure.Reason);
}

} // namespace

// ---- TRegistry --------------------------------------------------------------------------------

TRegistry::TRegistry() = default;

TRegistry::TRegistry(quint32 AAccess) : FAccess(AAccess) {}

TRegistry::~TRegistry() = default;

QString TRegistry::RunKeyPath() {
  return QStringLiteral("Software\\Microsoft\\Windows\\CurrentVersion\\Run");
}

QString TRegistry::StoreFileName() {
  return ConfigFolder() + QStringLiteral("/tarn-registry.ini");
}

QString TRegistry::AutostartFolder() {
  return ConfigFolder() + QStringLiteral("/autostart");
}

// The INI file is opened on first use, so work confined to the Run key never touches it.
TIniFile& TRegistry::Store() const {
  if (!FStore)
    FStore = std::make_unique<TIniFile>(StoreFileName());
  return *FStore;
}

void TRegistry::SetRootKey(HKEY Value) {
  // The open path belongs to the old root, so it is closed first.
  CloseKey();
  FRootKey = Value;
}

// A leading backslash makes the key absolute; otherwise it is relative to the open key. With
// "Software\Tarn" open, "Paths" resolves to "Software\Tarn\Paths" and "\Other" to "Other".
QString TRegistry::Resolve(const QString& Key) const {
  if (Key.startsWith(u'\\') || !FOpen)
    return Normalize(Key);
  return Normalize(FCurrentPath + u'\\' + Key);
}

bool TRegistry::IsRunKey() const {
  return FOpen && SamePath(FCurrentPath, RunKeyPath());
}

bool TRegistry::OpenCurrentUserKey(const QString& Key, bool CanCreate, bool ReadOnly) {
  if (FRootKey != HKEY_CURRENT_USER)
    return false;
  const QString path = Resolve(Key);
  if (path.isEmpty())
    return false;
  if (SamePath(path, RunKeyPath())) {
    if (CanCreate && !CreateFolderPath(AutostartFolder()))
      return false;
  } else if (!KeyExists(u'\\' + path)) {
    if (!CanCreate || !CreateFolderPath(ConfigFolder()))
      return false;
  }
  // Closing only after every check means a failed open leaves the previous key open.
  CloseKey();
  FOpen = true;
  // The key is read-only also when the access given to the constructor lacks KEY_SET_VALUE.
  FReadOnly = ReadOnly || (FAccess & KEY_SET_VALUE) == 0;
  FCurrentPath = path;
  return true;
}

bool TRegistry::OpenKey(const QString& Key, bool CanCreate) {
  return OpenCurrentUserKey(Key, CanCreate, false);
}

bool TRegistry::OpenKeyReadOnly(const QString& Key) {
  return OpenCurrentUserKey(Key, false, true);
}

void TRegistry::CloseKey() {
  FOpen = false;
  FReadOnly = false;
  FCurrentPath.clear();
}

bool TRegistry::KeyExists(const QString& Key) const {
  if (FRootKey != HKEY_CURRENT_USER)
    return false;
  const QString path = Resolve(Key);
  if (path.isEmpty() || SamePath(path, RunKeyPath()))
    return true;
  // A key exists when any section lies below it, so "Software" exists once "Software\Tarn" has a
  // section.
  const QString prefix = path + u'\\';
  for (const QString& section : Store().ReadSections())
    if (SamePath(section, path) || section.startsWith(prefix, Qt::CaseInsensitive))
      return true;
  return false;
}

bool TRegistry::DeleteKey(const QString& Key) {
  if (FRootKey != HKEY_CURRENT_USER)
    return false;
  const QString path = Resolve(Key);
  if (path.isEmpty() || SamePath(path, RunKeyPath()))
    return false;
  const QString prefix = path + u'\\';
  bool found = false;
  // Erases the key's section and every section below it. An INI write failure gives false,
  // possibly after some sections are already gone.
  try {
    for (const QString& section : Store().ReadSections())
      if (SamePath(section, path) || section.startsWith(prefix, Qt::CaseInsensitive)) {
        Store().EraseSection(section);
        found = true;
      }
  } catch (const EIniFileException&) {
    return false;
  }
  // The open key is closed when it was deleted or lies below the deleted key.
  if (found && FOpen &&
      (SamePath(FCurrentPath, path) || FCurrentPath.startsWith(prefix, Qt::CaseInsensitive)))
    CloseKey();
  return found;
}

bool TRegistry::ValueExists(const QString& Name) const {
  if (!FOpen)
    return false;
  if (IsRunKey())
    return !FindEntry(Name).isEmpty();
  return Store().ValueExists(FCurrentPath, Name);
}

QString TRegistry::ReadString(const QString& Name) const {
  if (!FOpen)
    return QString();
  if (IsRunKey()) {
    const QString file = FindEntry(Name);
    return file.isEmpty() ? QString() : ReadEntryData(file);
  }
  return Store().ReadString(FCurrentPath, Name, QString());
}

void TRegistry::WriteString(const QString& Name, const QString& Value) {
  if (!FOpen || FReadOnly)
    throw ERegistryException(QStringLiteral("Failed to set data for '%1': %2")
                                 .arg(Name, FOpen ? QStringLiteral("the key is open read-only")
                                                  : QStringLiteral("no key is open")));
  if (IsRunKey()) {
    WriteEntry(Name, Value);
    return;
  }
  try {
    Store().WriteString(FCurrentPath, Name, Value);
  } catch (const EIniFileException& e) {
    throw ERegistryException(
        QStringLiteral("Failed to set data for '%1': %2").arg(Name, e.Message()));
  }
}

bool TRegistry::DeleteValue(const QString& Name) {
  if (!FOpen || FReadOnly)
    return false;
  if (IsRunKey()) {
    const QString file = FindEntry(Name);
    // In the Run key, a value is an entry file, so deleting the value removes the file.
    return !file.isEmpty() && QFile::remove(file);
  }
  try {
    // The existence check makes a missing value give false instead of a write that changes
    // nothing.
    if (!Store().ValueExists(FCurrentPath, Name))
      return false;
    Store().DeleteKey(FCurrentPath, Name);
    return true;
  } catch (const EIniFileException&) {
    return false;
  }
}

QStringList TRegistry::GetValueNames() const {
  if (!FOpen)
    return {};
  if (IsRunKey()) {
    // Value names of the Run key are the decoded entry file names, in file-name order.
    QStringList names;
    const QStringList files =
        QDir(AutostartFolder())
            .entryList({QStringLiteral("*.desktop")}, QDir::Files | QDir::Hidden, QDir::Name);
    for (const QString& file : files)
      names.push_back(EntryValueName(file));
    return names;
  }
  return Store().ReadSection(FCurrentPath);
}

QStringList TRegistry::GetKeyNames() const {
  QStringList names;
  if (!FOpen)
    return names;
  const QString prefix = FCurrentPath + u'\\';
  for (const QString& section : Store().ReadSections()) {
    if (!section.startsWith(prefix, Qt::CaseInsensitive))
      continue;
    // Each child is the first path component after the open key, counted once without regard to
    // case. With "Software" open, the sections "Software\Tarn\A" and "software\tarn" both give the
    // single name "Tarn".
    const QString child = Normalize(section.mid(prefix.size())).section(u'\\', 0, 0);
    if (!child.isEmpty() && !names.contains(child, Qt::CaseInsensitive))
      names.push_back(child);
  }
  return names;
}
