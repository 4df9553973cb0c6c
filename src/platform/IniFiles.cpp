/*
 * Reads and writes settings in an INI file through one TIniDocument shared by every object on the
 * same absolute path, so a write through one object is seen by the others. Each access takes the
 * document's lock and either refreshes from disk and reads, or hands the change to the document,
 * which refreshes and saves itself. Typed values are stored as text and converted through the
 * ValueForms helpers.
 */
#include "IniFiles.h"

#include "IniDocument.h"
#include "ValueForms.h"

#include <QFileInfo>

// The name is made absolute so that different spellings of one file share one document; an empty
// name stays empty.
TIniFile::TIniFile(const QString& FileName)
    : FFileName(FileName),
      FDoc(TIniDocument::Acquire(FileName.isEmpty() ? QString()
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

// No Refresh here: SetValue refreshes itself after checking the names.
void TIniFile::WriteString(const QString& Section, const QString& Ident, const QString& Value) {
  std::lock_guard guard(FDoc->Lock);
  FDoc->SetValue(Section, Ident, Value);
}

// The lock is taken inside ReadString only, since std::mutex cannot be locked twice. A missing key
// and a text TextToInt rejects both give Default.
qint32 TIniFile::ReadInteger(const QString& Section, const QString& Ident, qint32 Default) const {
  qint32 v = 0;
  return TextToInt(ReadString(Section, Ident, QString()), v) ? v : Default;
}

void TIniFile::WriteInteger(const QString& Section, const QString& Ident, qint32 Value) {
  WriteString(Section, Ident, QString::number(Value));
}

// Any nonzero integer reads as true: "2" gives true, "0" false, and an unreadable text gives
// Default.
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

// The lock is held over the whole loop so the keys from KeysOf still match their lines;
// FindValueLine takes each key's first line, as KeysOf does.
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
