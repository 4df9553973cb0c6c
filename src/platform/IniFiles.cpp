#include "IniFiles.h"

#include "Errors.h"
#include "FileUtils.h"
#include "ValueForms.h"

#include <QFileInfo>
#include <QHash>
#include <QStringDecoder>
#include <QStringEncoder>

#include <cerrno>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

// ---- Blanks -------------------------------------------------------------------------------------

bool IsBlank(QChar c) {
  return c.isSpace();
}

QStringView Trimmed(QStringView s) {
  qsizetype b = 0, e = s.size();
  while (b < e && IsBlank(s[b]))
    ++b;
  while (e > b && IsBlank(s[e - 1]))
    --e;
  return s.mid(b, e - b);
}

// ---- Names ------------------------------------------------------------------------------------

QString Fold(const QString& name) {
  return name.toCaseFolded();
}

bool HasLineBreak(const QString& s) {
  return s.contains(u'\n') || s.contains(u'\r');
}

bool SectionNameStorable(const QString& name) {
  return !HasLineBreak(name) && Trimmed(name).size() == name.size();
}

bool KeyNameStorable(const QString& name) {
  if (name.isEmpty() || HasLineBreak(name) || name.contains(u'=') ||
      Trimmed(name).size() != name.size())
    return false;
  const QChar first = name.front();
  return first != u';' && first != u'#' && first != u'[';
}

// ---- File stamp -------------------------------------------------------------------------------

struct TFileStamp {
  enum TState { fsUnknown, fsMissing, fsPresent } State = fsUnknown;
  dev_t Dev = 0;
  ino_t Ino = 0;
  off_t Size = 0;
  timespec MTime{};
  timespec CTime{};

  static TFileStamp Of(const struct stat& st) {
    TFileStamp s;
    s.State = fsPresent;
    s.Dev = st.st_dev;
    s.Ino = st.st_ino;
    s.Size = st.st_size;
    s.MTime = st.st_mtim;
    s.CTime = st.st_ctim;
    return s;
  }
  static TFileStamp OfError(int error) {
    TFileStamp s;
    s.State = (error == ENOENT || error == ENOTDIR) ? fsMissing : fsUnknown;
    return s;
  }
  bool SameAs(const TFileStamp& o) const {
    if (State == fsUnknown || State != o.State)
      return false;
    if (State == fsMissing)
      return true;
    return Dev == o.Dev && Ino == o.Ino && Size == o.Size && MTime.tv_sec == o.MTime.tv_sec &&
           MTime.tv_nsec == o.MTime.tv_nsec && CTime.tv_sec == o.CTime.tv_sec &&
           CTime.tv_nsec == o.CTime.tv_nsec;
  }
};

TFileStamp StampOfPath(const QByteArray& path) {
  struct stat st;
  if (::stat(path.constData(), &st) != 0)
    return TFileStamp::OfError(errno);
  return TFileStamp::Of(st);
}

} // namespace

// ---- The parsed file --------------------------------------------------------------------------

// One file's lines, shared by every TIniFile object on that file. All members are used under
// Lock.
class TIniDocument {
public:
  explicit TIniDocument(QString path) : FPath(std::move(path)), FNativePath(FPath.toLocal8Bit()) {}

  std::mutex Lock;

  // Brings the copy up to date with the disk: read again when the file's stamp changed.
  void Refresh();

  const QString* FindValueLine(const QString& section, const QString& key, int* index = nullptr);
  bool HasSectionKeys(const QString& section);
  QStringList SectionNames() const;
  QStringList KeysOf(const QString& section) const;
  QString ValueAt(int line) const;

  void SetValue(const QString& section, const QString& key, const QString& value);
  void DeleteKey(const QString& section, const QString& key);
  void EraseSection(const QString& section);

private:
  enum class TLineKind { Other, Section, Key };
  struct TLine {
    TLineKind Kind = TLineKind::Other;
    QString Text;        // the line without its break
    QByteArray Raw;      // the original bytes of a line that was not valid UTF-8
    bool Lossy = false;  // Text is only a reading of Raw; write Raw back while unchanged
    bool CrLf = false;   // the line ended in CR LF
    QString Name;        // section or key name
    QString Folded;      // Name for comparisons
    qsizetype Value = 0; // keys: where the value starts in Text
  };
  struct TSection {
    QString Name;
    int Header = 0;
    int LastKey = -1;
    QHash<QString, int> Keys; // folded key -> first line
    QStringList KeyOrder;     // folded keys in file order
  };
  enum class TEncoding { Utf8, Utf8Bom, Utf16LE, Utf16BE };

  void Load();
  void Decode(const QByteArray& data);
  void AddLine(QString text, QByteArray raw, bool lossy, bool crlf);
  static void Classify(TLine& line);
  void Reindex();
  void InsertLine(int at, const QString& text);
  void RemoveLines(const std::vector<int>& sortedLines);
  void CheckWritable() const;
  void Save();
  QByteArray Serialize() const;
  [[noreturn]] void Fail(const QString& reason) const;

  QString FPath;
  QByteArray FNativePath;
  bool FLoaded = false;
  bool FReadable = true; // false: the file exists but could not be read
  TFileStamp FStamp;
  TEncoding FEncoding = TEncoding::Utf8;
  bool FDefaultCrLf = false;
  bool FFinalBreak = true;
  std::vector<TLine> FLines;
  std::vector<TSection> FSections;          // in file order
  QHash<QString, std::vector<int>> FByName; // folded section -> FSections indices
};

void TIniDocument::Refresh() {
  if (FLoaded && StampOfPath(FNativePath).SameAs(FStamp))
    return;
  Load();
}

void TIniDocument::Load() {
  FLoaded = true;
  FReadable = true;
  FLines.clear();
  FEncoding = TEncoding::Utf8;
  FDefaultCrLf = false;
  FFinalBreak = true;
  const int fd = ::open(FNativePath.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    FStamp = TFileStamp::OfError(errno);
    FReadable = FStamp.State == TFileStamp::fsMissing;
    Reindex();
    return;
  }
  struct stat st;
  QByteArray data;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    FStamp = TFileStamp::Of(st);
    data.reserve(qsizetype(st.st_size));
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0)
        break;
      data.append(buf, n);
    }
  }
  ::close(fd);
  if (!ok) {
    // Reads give their defaults; writes are refused, as they would replace a file whose
    // contents are unknown.
    FStamp = TFileStamp();
    FReadable = false;
    Reindex();
    return;
  }
  Decode(data);
  Reindex();
}

void TIniDocument::AddLine(QString text, QByteArray raw, bool lossy, bool crlf) {
  TLine line;
  line.Text = std::move(text);
  line.Raw = std::move(raw);
  line.Lossy = lossy;
  line.CrLf = crlf;
  Classify(line);
  FLines.push_back(std::move(line));
}

void TIniDocument::Decode(const QByteArray& data) {
  if (data.isEmpty())
    return;
  const bool le = data.startsWith("\xFF\xFE");
  if (le || data.startsWith("\xFE\xFF")) {
    FEncoding = le ? TEncoding::Utf16LE : TEncoding::Utf16BE;
    QStringDecoder decoder(le ? QStringConverter::Utf16LE : QStringConverter::Utf16BE);
    const QString text = decoder.decode(data.mid(2));
    FFinalBreak = text.endsWith(u'\n');
    const QList<QStringView> parts = QStringView(text).split(u'\n');
    const qsizetype count = FFinalBreak ? parts.size() - 1 : parts.size();
    for (qsizetype i = 0; i < count; ++i) {
      QStringView part = parts[i];
      const bool crlf = i + 1 < parts.size() && part.endsWith(u'\r');
      if (crlf)
        part.chop(1);
      if (i == 0)
        FDefaultCrLf = crlf;
      AddLine(part.toString(), {}, false, crlf);
    }
    return;
  }
  qsizetype pos = 0;
  if (data.startsWith("\xEF\xBB\xBF")) {
    FEncoding = TEncoding::Utf8Bom;
    pos = 3;
  }
  FFinalBreak = data.endsWith('\n');
  bool first = true;
  while (pos < data.size()) {
    qsizetype end = data.indexOf('\n', pos);
    const bool hasBreak = end >= 0;
    if (!hasBreak)
      end = data.size();
    qsizetype stop = end;
    const bool crlf = hasBreak && stop > pos && data[stop - 1] == '\r';
    if (crlf)
      --stop;
    if (first)
      FDefaultCrLf = crlf;
    first = false;
    const QByteArrayView bytes(data.constData() + pos, stop - pos);
    bool ascii = true;
    for (const char c : bytes)
      if (static_cast<unsigned char>(c) >= 0x80) {
        ascii = false;
        break;
      }
    if (ascii) {
      AddLine(QString::fromLatin1(bytes), {}, false, crlf);
    } else {
      QStringDecoder decoder(QStringConverter::Utf8, QStringConverter::Flag::Stateless);
      QString text = decoder.decode(bytes);
      if (decoder.hasError())
        AddLine(QString::fromLatin1(bytes), bytes.toByteArray(), true, crlf);
      else
        AddLine(std::move(text), {}, false, crlf);
    }
    pos = end + 1;
  }
}

void TIniDocument::Classify(TLine& line) {
  line.Kind = TLineKind::Other;
  line.Name.clear();
  line.Folded.clear();
  const QString& t = line.Text;
  qsizetype i = 0;
  while (i < t.size() && IsBlank(t[i]))
    ++i;
  if (i == t.size() || t[i] == u';' || t[i] == u'#')
    return;
  if (t[i] == u'[') {
    qsizetype j = t.size() - 1;
    while (j > i && IsBlank(t[j]))
      --j;
    qsizetype close = t[j] == u']' && j > i ? j : t.indexOf(u']', i + 1);
    if (close < 0)
      return;
    line.Kind = TLineKind::Section;
    line.Name = Trimmed(QStringView(t).mid(i + 1, close - i - 1)).toString();
    line.Folded = Fold(line.Name);
    return;
  }
  const qsizetype eq = t.indexOf(u'=', i);
  if (eq < 0)
    return;
  const QStringView key = Trimmed(QStringView(t).mid(i, eq - i));
  if (key.isEmpty())
    return;
  line.Kind = TLineKind::Key;
  line.Name = key.toString();
  line.Folded = Fold(line.Name);
  line.Value = eq + 1;
}

void TIniDocument::Reindex() {
  FSections.clear();
  FByName.clear();
  TSection* current = nullptr;
  for (int i = 0; i < int(FLines.size()); ++i) {
    const TLine& line = FLines[size_t(i)];
    if (line.Kind == TLineKind::Section) {
      FSections.push_back(TSection{line.Name, i, -1, {}, {}});
      FByName[line.Folded].push_back(int(FSections.size()) - 1);
      current = &FSections.back();
    } else if (line.Kind == TLineKind::Key && current) {
      if (!current->Keys.contains(line.Folded)) {
        current->Keys.insert(line.Folded, i);
        current->KeyOrder.push_back(line.Folded);
      }
      current->LastKey = i;
    }
  }
}

const QString* TIniDocument::FindValueLine(const QString& section, const QString& key, int* index) {
  const auto it = FByName.constFind(Fold(section));
  if (it == FByName.constEnd())
    return nullptr;
  const QString folded = Fold(key);
  for (const int s : *it) {
    const auto k = FSections[size_t(s)].Keys.constFind(folded);
    if (k != FSections[size_t(s)].Keys.constEnd()) {
      if (index)
        *index = *k;
      return &FLines[size_t(*k)].Text;
    }
  }
  return nullptr;
}

QString TIniDocument::ValueAt(int line) const {
  const TLine& l = FLines[size_t(line)];
  return DecodeIniValue(QStringView(l.Text).mid(l.Value));
}

bool TIniDocument::HasSectionKeys(const QString& section) {
  const auto it = FByName.constFind(Fold(section));
  if (it == FByName.constEnd())
    return false;
  for (const int s : *it)
    if (!FSections[size_t(s)].Keys.isEmpty())
      return true;
  return false;
}

QStringList TIniDocument::SectionNames() const {
  QStringList names;
  QHash<QString, bool> seen;
  for (const TSection& s : FSections) {
    const QString folded = Fold(s.Name);
    if (seen.contains(folded))
      continue;
    seen.insert(folded, true);
    names.push_back(s.Name);
  }
  return names;
}

QStringList TIniDocument::KeysOf(const QString& section) const {
  QStringList keys;
  const auto it = FByName.constFind(Fold(section));
  if (it == FByName.constEnd())
    return keys;
  QHash<QString, bool> seen;
  for (const int s : *it) {
    const TSection& sec = FSections[size_t(s)];
    for (const QString& folded : sec.KeyOrder) {
      if (seen.contains(folded))
        continue;
      seen.insert(folded, true);
      keys.push_back(FLines[size_t(sec.Keys.value(folded))].Name);
    }
  }
  return keys;
}

void TIniDocument::Fail(const QString& reason) const {
  throw EIniFileException(QStringLiteral("Unable to write to %1: %2").arg(FPath, reason));
}

void TIniDocument::CheckWritable() const {
  if (!FReadable)
    Fail(QStringLiteral("the existing file cannot be read"));
}

void TIniDocument::InsertLine(int at, const QString& text) {
  TLine line;
  line.Text = text;
  line.CrLf = FDefaultCrLf;
  Classify(line);
  if (at >= int(FLines.size()))
    FFinalBreak = true;
  FLines.insert(FLines.begin() + at, std::move(line));
}

void TIniDocument::RemoveLines(const std::vector<int>& sortedLines) {
  for (auto it = sortedLines.rbegin(); it != sortedLines.rend(); ++it)
    FLines.erase(FLines.begin() + *it);
}

void TIniDocument::SetValue(const QString& section, const QString& key, const QString& value) {
  if (!SectionNameStorable(section))
    Fail(QStringLiteral("invalid section name \"%1\"").arg(section));
  if (!KeyNameStorable(key))
    Fail(QStringLiteral("invalid key name \"%1\"").arg(key));
  Refresh();
  CheckWritable();
  const QString stored = EncodeIniValue(value);
  int index = -1;
  if (FindValueLine(section, key, &index)) {
    TLine& line = FLines[size_t(index)];
    if (DecodeIniValue(QStringView(line.Text).mid(line.Value)) == value)
      return;
    // Keep the key as written and the blanks after "=".
    qsizetype start = line.Value;
    while (start < line.Text.size() && (line.Text[start] == u' ' || line.Text[start] == u'\t'))
      ++start;
    line.Text = line.Text.left(start) + stored;
    line.Raw.clear();
    line.Lossy = false;
  } else {
    const QString text = key + u'=' + stored;
    const auto it = FByName.constFind(Fold(section));
    if (it != FByName.constEnd()) {
      const TSection& sec = FSections[size_t(it->front())];
      InsertLine((sec.LastKey >= 0 ? sec.LastKey : sec.Header) + 1, text);
    } else {
      if (!FLines.empty() && !Trimmed(FLines.back().Text).isEmpty())
        InsertLine(int(FLines.size()), QString());
      InsertLine(int(FLines.size()), u'[' + section + u']');
      InsertLine(int(FLines.size()), text);
    }
    Reindex();
  }
  Save();
}

void TIniDocument::DeleteKey(const QString& section, const QString& key) {
  Refresh();
  const auto it = FByName.constFind(Fold(section));
  if (it == FByName.constEnd())
    return;
  const QString folded = Fold(key);
  std::vector<int> doomed;
  for (const int s : *it) {
    const TSection& sec = FSections[size_t(s)];
    const int end =
        s + 1 < int(FSections.size()) ? FSections[size_t(s) + 1].Header : int(FLines.size());
    for (int i = sec.Header + 1; i < end; ++i)
      if (FLines[size_t(i)].Kind == TLineKind::Key && FLines[size_t(i)].Folded == folded)
        doomed.push_back(i);
  }
  if (doomed.empty())
    return;
  CheckWritable();
  RemoveLines(doomed);
  Reindex();
  Save();
}

void TIniDocument::EraseSection(const QString& section) {
  Refresh();
  const auto it = FByName.constFind(Fold(section));
  if (it == FByName.constEnd())
    return;
  CheckWritable();
  std::vector<int> doomed;
  for (const int s : *it) {
    const int end =
        s + 1 < int(FSections.size()) ? FSections[size_t(s) + 1].Header : int(FLines.size());
    for (int i = FSections[size_t(s)].Header; i < end; ++i)
      doomed.push_back(i);
  }
  RemoveLines(doomed);
  Reindex();
  Save();
}

QByteArray TIniDocument::Serialize() const {
  if (FEncoding == TEncoding::Utf16LE || FEncoding == TEncoding::Utf16BE) {
    QString text;
    for (size_t i = 0; i < FLines.size(); ++i) {
      text += FLines[i].Text;
      if (i + 1 < FLines.size() || FFinalBreak)
        text += FLines[i].CrLf ? u"\r\n" : u"\n";
    }
    QStringEncoder encoder(FEncoding == TEncoding::Utf16LE ? QStringConverter::Utf16LE
                                                           : QStringConverter::Utf16BE,
                           QStringConverter::Flag::WriteBom);
    return encoder.encode(text);
  }
  QByteArray out;
  if (FEncoding == TEncoding::Utf8Bom)
    out += "\xEF\xBB\xBF";
  for (size_t i = 0; i < FLines.size(); ++i) {
    const TLine& line = FLines[i];
    out += line.Lossy ? line.Raw : line.Text.toUtf8();
    if (i + 1 < FLines.size() || FFinalBreak)
      out += line.CrLf ? "\r\n" : "\n";
  }
  return out;
}

void TIniDocument::Save() {
  const QByteArray bytes = Serialize();
  RFileWriteFailure failure;
  // A settings file that may be written stays writable in a folder that refuses new files.
  if (!TryWriteFileAtomically(FPath, bytes, failure, ipWhenFolderIsLocked)) {
    // The copy in memory holds the refused change: drop it, the next access reads the disk.
    FLoaded = false;
    Fail(failure.Reason);
  }
  FStamp = StampOfPath(FNativePath);
}

// ---- Sharing ----------------------------------------------------------------------------------

namespace {

std::shared_ptr<TIniDocument> AcquireDocument(const QString& path) {
  static std::mutex lock;
  static QHash<QString, std::weak_ptr<TIniDocument>> documents;
  std::lock_guard guard(lock);
  if (auto existing = documents.value(path).lock())
    return existing;
  if (documents.size() >= 64)
    documents.removeIf([](const auto& entry) { return entry.value().expired(); });
  auto doc = std::make_shared<TIniDocument>(path);
  documents.insert(path, doc);
  return doc;
}

} // namespace

// ---- TIniFile ---------------------------------------------------------------------------------

TIniFile::TIniFile(const QString& FileName)
    : FFileName(FileName),
      FDoc(AcquireDocument(FileName.isEmpty() ? QString()
                                              : QFileInfo(FileName).absoluteFilePath())) {}

TIniFile::~TIniFile() = default;

bool TIniFile::SectionExists(const QString& Section) const {
  std::lock_guard guard(FDoc->Lock);
  FDoc->Refresh();
  return FDoc->HasSectionKeys(Section);
}

bool TIniFile::ValueExists(const QString& Section, const QString& Ident) const {
  std::lock_guard guard(FDoc->Lock);
  FDoc->Refresh();
  return FDoc->FindValueLine(Section, Ident) != nullptr;
}

QString TIniFile::ReadString(const QString& Section, const QString& Ident,
                             const QString& Default) const {
  std::lock_guard guard(FDoc->Lock);
  FDoc->Refresh();
  int line = -1;
  if (!FDoc->FindValueLine(Section, Ident, &line))
    return Default;
  return FDoc->ValueAt(line);
}

void TIniFile::WriteString(const QString& Section, const QString& Ident, const QString& Value) {
  std::lock_guard guard(FDoc->Lock);
  FDoc->SetValue(Section, Ident, Value);
}

qint32 TIniFile::ReadInteger(const QString& Section, const QString& Ident, qint32 Default) const {
  qint32 v = 0;
  return TextToInt(ReadString(Section, Ident, QString()), v) ? v : Default;
}

void TIniFile::WriteInteger(const QString& Section, const QString& Ident, qint32 Value) {
  WriteString(Section, Ident, QString::number(Value));
}

bool TIniFile::ReadBool(const QString& Section, const QString& Ident, bool Default) const {
  return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

void TIniFile::WriteBool(const QString& Section, const QString& Ident, bool Value) {
  WriteString(Section, Ident, Value ? QStringLiteral("1") : QStringLiteral("0"));
}

double TIniFile::ReadFloat(const QString& Section, const QString& Ident, double Default) const {
  double v = 0;
  return TextToFloat(ReadString(Section, Ident, QString()), v) ? v : Default;
}

void TIniFile::WriteFloat(const QString& Section, const QString& Ident, double Value) {
  WriteString(Section, Ident, FloatToText(Value));
}

TDateTime TIniFile::ReadDate(const QString& Section, const QString& Ident,
                             TDateTime Default) const {
  TDateTime v = 0;
  return TextToDate(ReadString(Section, Ident, QString()), v) ? v : Default;
}

void TIniFile::WriteDate(const QString& Section, const QString& Ident, TDateTime Value) {
  WriteString(Section, Ident, DateToText(Value));
}

QStringList TIniFile::ReadSections() const {
  std::lock_guard guard(FDoc->Lock);
  FDoc->Refresh();
  return FDoc->SectionNames();
}

QStringList TIniFile::ReadSection(const QString& Section) const {
  std::lock_guard guard(FDoc->Lock);
  FDoc->Refresh();
  return FDoc->KeysOf(Section);
}

QStringList TIniFile::ReadSectionValues(const QString& Section) const {
  std::lock_guard guard(FDoc->Lock);
  FDoc->Refresh();
  QStringList lines;
  for (const QString& key : FDoc->KeysOf(Section)) {
    int line = -1;
    FDoc->FindValueLine(Section, key, &line);
    lines.push_back(key + u'=' + FDoc->ValueAt(line));
  }
  return lines;
}

void TIniFile::EraseSection(const QString& Section) {
  std::lock_guard guard(FDoc->Lock);
  FDoc->EraseSection(Section);
}

void TIniFile::DeleteKey(const QString& Section, const QString& Ident) {
  std::lock_guard guard(FDoc->Lock);
  FDoc->DeleteKey(Section, Ident);
}
