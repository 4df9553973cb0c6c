/*
 * Keeps one parsed, shared copy per INI file and edits it line by line. Acquire hands out the
 * cached copy for a path. Refresh calls Load, where Decode splits the bytes into lines by
 * encoding, Classify tags each line as section, key or other, and Reindex builds the section and
 * key index from line positions. A change that inserts or removes lines must call Reindex before
 * any lookup, because every stored index is a line position. Each change ends in Save, which
 * serializes all lines and writes the file.
 */
#include "IniDocument.h"

#include "Errors.h"
#include "FileUtils.h"
#include "ValueForms.h"

#include <QStringDecoder>
#include <QStringEncoder>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace {

// At this many entries the cache drops the ones whose file no object holds any longer.
constexpr qsizetype CachePruneSize = 64;

// ---- Names ------------------------------------------------------------------------------------

QString Fold(const QString& Name) {
  // Case folding lets names match without regard to case: "Main", "MAIN" and "main" all fold to
  // "main".
  return Name.toCaseFolded();
}

bool HasLineBreak(const QString& Name) {
  return Name.contains(u'\n') || Name.contains(u'\r');
}

// Names that read back as they were written.
bool SectionNameStorable(const QString& Name) {
  // Classify trims a section name, and a line break would split the header, so " Main" would read
  // back as "Main".
  return !HasLineBreak(Name) && QStringView(Name).trimmed().size() == Name.size();
}

bool KeyNameStorable(const QString& Name) {
  // Each refusal matches a way Classify would misread the line: an empty or trimmed name changes,
  // "=" ends the key early, and a leading ";", "#" or "[" makes a comment or a section header.
  if (Name.isEmpty() || HasLineBreak(Name) || Name.contains(u'=') ||
      QStringView(Name).trimmed().size() != Name.size())
    return false;
  const QChar first = Name.front();
  return first != u';' && first != u'#' && first != u'[';
}

} // namespace

TIniDocument::TIniDocument(QString Path)
    : FPath(std::move(Path)), FNativePath(FPath.toLocal8Bit()) {}

std::shared_ptr<TIniDocument> TIniDocument::Acquire(const QString& Path) {
  // The static lock makes lookup and insertion one step, so two objects opened on one path at once
  // still get one copy. Entries are weak, so a copy ends with its last holder.
  static std::mutex lock;
  static QHash<QString, std::weak_ptr<TIniDocument>> documents;
  std::lock_guard guard(lock);
  if (auto existing = documents.value(Path).lock())
    return existing;
  if (documents.size() >= CachePruneSize)
    documents.removeIf([](const auto& Entry) { return Entry.value().expired(); });
  auto doc = std::make_shared<TIniDocument>(Path);
  documents.insert(Path, doc);
  return doc;
}

void TIniDocument::Refresh() {
  if (FLoaded && TFileStamp::OfPath(FNativePath).SameAs(FStamp))
    return;
  Load();
}

void TIniDocument::Load() {
  // Every field is reset first, so a missing or empty file leaves plain UTF-8 with LF breaks, the
  // form a first write creates.
  FLoaded = true;
  FReadable = true;
  FLines.clear();
  FEncoding = TEncoding::Utf8;
  FDefaultCrLf = false;
  FFinalBreak = true;
  const int fd = ::open(FNativePath.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    FStamp = TFileStamp::OfError(errno);
    // Only a missing file stays readable and empty, so a write may create it; any other open error
    // refuses writes.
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

void TIniDocument::AddLine(QString Text, QByteArray Raw, bool Lossy, bool CrLf) {
  TLine line;
  line.Text = std::move(Text);
  line.Raw = std::move(Raw);
  line.Lossy = Lossy;
  line.CrLf = CrLf;
  Classify(line);
  FLines.push_back(std::move(line));
}

void TIniDocument::Decode(const QByteArray& Data) {
  if (Data.isEmpty())
    return;
  const bool le = Data.startsWith("\xFF\xFE");
  if (le || Data.startsWith("\xFE\xFF")) {
    FEncoding = le ? TEncoding::Utf16LE : TEncoding::Utf16BE;
    QStringDecoder decoder(le ? QStringConverter::Utf16LE : QStringConverter::Utf16BE);
    const QString text = decoder.decode(Data.mid(2));
    FFinalBreak = text.endsWith(u'\n');
    const QList<QStringView> parts = QStringView(text).split(u'\n');
    // A trailing break leaves an empty last part that is not a line: "a\r\nb\n" splits into "a\r",
    // "b", "", giving two lines, the first with CrLf.
    const qsizetype count = FFinalBreak ? parts.size() - 1 : parts.size();
    for (qsizetype i = 0; i < count; ++i) {
      QStringView part = parts[i];
      // Only a part followed by a break can end in CR LF; a last part "x\r" without a break keeps
      // its CR as text.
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
  if (Data.startsWith("\xEF\xBB\xBF")) {
    FEncoding = TEncoding::Utf8Bom;
    pos = 3;
  }
  // The loop never makes an empty line after a final break, so only FFinalBreak records it: "a\nb"
  // and "a\nb\n" both give lines "a" and "b".
  FFinalBreak = Data.endsWith('\n');
  bool first = true;
  while (pos < Data.size()) {
    qsizetype end = Data.indexOf('\n', pos);
    const bool hasBreak = end >= 0;
    if (!hasBreak)
      end = Data.size();
    qsizetype stop = end;
    // stop > pos keeps an empty line from reading the previous line's bytes; "\r\n" alone gives
    // one empty line with CrLf.
    const bool crlf = hasBreak && stop > pos && Data[stop - 1] == '\r';
    if (crlf)
      --stop;
    if (first)
      FDefaultCrLf = crlf;
    first = false;
    const QByteArrayView bytes(Data.constData() + pos, stop - pos);
    bool ascii = true;
    for (const char c : bytes)
      if (static_cast<unsigned char>(c) >= 0x80) {
        ascii = false;
        break;
      }
    if (ascii) {
      AddLine(QString::fromLatin1(bytes), {}, false, crlf);
    } else {
      // A stateless decoder judges each line alone. An invalid line is shown as Latin-1 and keeps
      // its bytes in Raw, so Serialize writes it back unchanged.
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

void TIniDocument::Classify(TLine& Line) {
  Line.Kind = TLineKind::Other;
  Line.Name.clear();
  Line.Folded.clear();
  const QString& t = Line.Text;
  qsizetype i = 0;
  while (i < t.size() && t[i].isSpace())
    ++i;
  if (i == t.size() || t[i] == u';' || t[i] == u'#')
    return;
  if (t[i] == u'[') {
    qsizetype j = t.size() - 1;
    while (j > i && t[j].isSpace())
      --j;
    // A "]" that is the last non-blank character closes the header, otherwise the first "]" after
    // "[" does: "[a]b" gives section "a", while "[" alone or "[ab" stays Other.
    qsizetype close = t[j] == u']' && j > i ? j : t.indexOf(u']', i + 1);
    if (close < 0)
      return;
    Line.Kind = TLineKind::Section;
    Line.Name = QStringView(t).mid(i + 1, close - i - 1).trimmed().toString();
    Line.Folded = Fold(Line.Name);
    return;
  }
  // The first "=" splits the line, so "k=a=b" gives key "k" with the value starting after the
  // first "="; no "=" or an empty key leaves the line Other.
  const qsizetype eq = t.indexOf(u'=', i);
  if (eq < 0)
    return;
  const QStringView key = QStringView(t).mid(i, eq - i).trimmed();
  if (key.isEmpty())
    return;
  Line.Kind = TLineKind::Key;
  Line.Name = key.toString();
  Line.Folded = Fold(Line.Name);
  Line.Value = eq + 1;
}

void TIniDocument::Reindex() {
  FSections.clear();
  FByName.clear();
  // Key lines before the first header belong to no section and are never indexed, so lookups
  // cannot see them.
  TSection* current = nullptr;
  for (int i = 0; i < int(FLines.size()); ++i) {
    const TLine& line = FLines[size_t(i)];
    if (line.Kind == TLineKind::Section) {
      FSections.push_back(TSection{line.Name, i, -1, {}, {}});
      FByName[line.Folded].push_back(int(FSections.size()) - 1);
      current = &FSections.back();
    } else if (line.Kind == TLineKind::Key && current) {
      // Only the first line of a repeated key is indexed, while LastKey follows every key line,
      // repeats included.
      if (!current->Keys.contains(line.Folded)) {
        current->Keys.insert(line.Folded, i);
        current->KeyOrder.push_back(line.Folded);
      }
      current->LastKey = i;
    }
  }
}

const QString* TIniDocument::FindValueLine(const QString& Section, const QString& Key, int* Index) {
  const auto it = FByName.constFind(Fold(Section));
  if (it == FByName.constEnd())
    return nullptr;
  const QString folded = Fold(Key);
  // Sections of this name are tried in file order and the first holding the key answers, so a key
  // in a later "[Main]" is found when the earlier one lacks it. The pointer lasts only until
  // FLines changes.
  for (const int s : *it) {
    const auto k = FSections[size_t(s)].Keys.constFind(folded);
    if (k != FSections[size_t(s)].Keys.constEnd()) {
      if (Index)
        *Index = *k;
      return &FLines[size_t(*k)].Text;
    }
  }
  return nullptr;
}

QString TIniDocument::ValueAt(int Line) const {
  const TLine& l = FLines[size_t(Line)];
  return DecodeIniValue(QStringView(l.Text).mid(l.Value));
}

bool TIniDocument::HasSectionKeys(const QString& Section) {
  const auto it = FByName.constFind(Fold(Section));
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

QStringList TIniDocument::KeysOf(const QString& Section) const {
  QStringList keys;
  const auto it = FByName.constFind(Fold(Section));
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

void TIniDocument::Fail(const QString& Reason) const {
  throw EIniFileException(QStringLiteral("Unable to write to %1: %2").arg(FPath, Reason));
}

void TIniDocument::CheckWritable() const {
  if (!FReadable)
    Fail(QStringLiteral("the existing file cannot be read"));
}

void TIniDocument::InsertLine(int At, const QString& Text) {
  TLine line;
  line.Text = Text;
  line.CrLf = FDefaultCrLf;
  Classify(line);
  // Adding at the end also makes the new last line end in a break; the line it follows gets one
  // anyway, as Serialize breaks after every line but the last.
  if (At >= int(FLines.size()))
    FFinalBreak = true;
  FLines.insert(FLines.begin() + At, std::move(line));
}

void TIniDocument::RemoveLines(const std::vector<int>& SortedLines) {
  // Erasing from the back keeps the lower indices on the same lines; SortedLines must be
  // ascending.
  for (auto it = SortedLines.rbegin(); it != SortedLines.rend(); ++it)
    FLines.erase(FLines.begin() + *it);
}

void TIniDocument::SetValue(const QString& Section, const QString& Key, const QString& Value) {
  // Names are checked before Refresh, so a bad name throws without reading the disk; CheckWritable
  // comes after it and judges the current file.
  if (!SectionNameStorable(Section))
    Fail(QStringLiteral("invalid Section name \"%1\"").arg(Section));
  if (!KeyNameStorable(Key))
    Fail(QStringLiteral("invalid Key name \"%1\"").arg(Key));
  Refresh();
  CheckWritable();
  const QString stored = EncodeIniValue(Value);
  int index = -1;
  if (FindValueLine(Section, Key, &index)) {
    TLine& line = FLines[size_t(index)];
    if (DecodeIniValue(QStringView(line.Text).mid(line.Value)) == Value)
      return;
    // Keep the Key as written and the blanks after "=".
    qsizetype start = line.Value;
    // Example: in "Name =  old" Value is 6, start skips two blanks to 8, and the line becomes
    // "Name =  " plus the stored form. Name and Value offset are unchanged, so no Classify or
    // Reindex is needed.
    while (start < line.Text.size() && (line.Text[start] == u' ' || line.Text[start] == u'\t'))
      ++start;
    line.Text = line.Text.left(start) + stored;
    line.Raw.clear();
    line.Lossy = false;
  } else {
    const QString text = Key + u'=' + stored;
    const auto it = FByName.constFind(Fold(Section));
    if (it != FByName.constEnd()) {
      const TSection& sec = FSections[size_t(it->front())];
      // The key goes after the last key line of the first section of that name, repeats included,
      // or below its header when it has none.
      InsertLine((sec.LastKey >= 0 ? sec.LastKey : sec.Header) + 1, text);
    } else {
      if (!FLines.empty() && !QStringView(FLines.back().Text).trimmed().isEmpty())
        InsertLine(int(FLines.size()), QString());
      InsertLine(int(FLines.size()), u'[' + Section + u']');
      InsertLine(int(FLines.size()), text);
    }
    Reindex();
  }
  Save();
}

void TIniDocument::DeleteKey(const QString& Section, const QString& Key) {
  Refresh();
  const auto it = FByName.constFind(Fold(Section));
  if (it == FByName.constEnd())
    return;
  const QString folded = Fold(Key);
  std::vector<int> doomed;
  for (const int s : *it) {
    const TSection& sec = FSections[size_t(s)];
    // FSections is in file order, so a section ends at the next header or the end of file; every
    // matching key line in that span is removed, repeats included.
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

void TIniDocument::EraseSection(const QString& Section) {
  Refresh();
  const auto it = FByName.constFind(Fold(Section));
  if (it == FByName.constEnd())
    return;
  CheckWritable();
  std::vector<int> doomed;
  for (const int s : *it) {
    const int end =
        s + 1 < int(FSections.size()) ? FSections[size_t(s) + 1].Header : int(FLines.size());
    // The span from the header to the next header also takes the comments and blank lines that sit
    // before that next header.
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
      // Every line but the last gets its break, and the last only with FFinalBreak: lines "a", "b"
      // without it give "a\nb".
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
  // A settings file that may be written stays writable in a folder that refuses new files. It is
  // then rewritten in place, where a shorter text is padded with blank lines rather than cut, so
  // that a process killed in the middle leaves a whole text.
  QByteArrayView blankLine("\n", 1);
  // The padding line is one LF in the file's encoding, two bytes in UTF-16 with the low byte first
  // for LE.
  if (FEncoding == TEncoding::Utf16LE)
    blankLine = QByteArrayView("\n\0", 2);
  else if (FEncoding == TEncoding::Utf16BE)
    blankLine = QByteArrayView("\0\n", 2);
  if (!TryWriteFileAtomically(FPath, bytes, failure, ipWhenFolderIsLocked, blankLine)) {
    // The copy in memory holds the refused change: drop it, the next access reads the disk.
    FLoaded = false;
    Fail(failure.Reason);
  }
  // The stamp is taken after the write, so the next Refresh counts this write as already loaded.
  FStamp = TFileStamp::OfPath(FNativePath);
}
