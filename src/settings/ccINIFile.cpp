/*
 * Binds an INI file to one section. Each typed Read or Write passes FSection and the key to the
 * matching TIniFile call, so callers name only the key. The folder of the file is created in the
 * base-class initializer, before TIniFile is built. A font is spread over a group of keys that
 * share the Ident prefix.
 */
#include "ccINIFile.h"

#include "Errors.h"
#include "FileUtils.h"

namespace {

// The folder part of FileName, created with its parents before the base object exists.
const QString& WithFolderCreated(const QString& FileName) {
  // Only '/' counts as a folder separator, so a name with no '/' has no folder part and is
  // refused.
  const qsizetype slash = FileName.lastIndexOf(u'/');
  const QString folder = slash < 0 ? QString() : FileName.left(slash + 1);
  if (folder.isEmpty())
    throw EInOutError(QStringLiteral("Unable to create directory - ") + FileName);
  QString reason;
  if (!CreateFolderPath(folder, &reason))
    throw EInOutError(reason + QStringLiteral(" - ") + folder);
  // Returning the name unchanged lets the check run inside the initializer list, before the base
  // constructor.
  return FileName;
}

} // namespace

TIniFileEx::TIniFileEx(const QString& SectionName, const QString& FileName)
    : TIniFile(WithFolderCreated(FileName)), FSection(SectionName) {}

bool TIniFileEx::ValueExists(const QString& Ident) const {
  return TIniFile::ValueExists(FSection, Ident);
}

QString TIniFileEx::Read(const QString& Ident, const QString& Default) const {
  return ReadString(FSection, Ident, Default);
}

QString TIniFileEx::Read(const QString& Ident, const char* Default) const {
  return ReadString(FSection, Ident, QString::fromUtf8(Default));
}

void TIniFileEx::Write(const QString& Ident, const QString& Value) {
  WriteString(FSection, Ident, Value);
}

void TIniFileEx::Write(const QString& Ident, const char* Value) {
  WriteString(FSection, Ident, QString::fromUtf8(Value));
}

qint32 TIniFileEx::Read(const QString& Ident, qint32 Default) const {
  return ReadInteger(FSection, Ident, Default);
}

void TIniFileEx::Write(const QString& Ident, qint32 Value) {
  WriteInteger(FSection, Ident, Value);
}

bool TIniFileEx::Read(const QString& Ident, bool Default) const {
  return ReadBool(FSection, Ident, Default);
}

void TIniFileEx::Write(const QString& Ident, bool Value) {
  WriteBool(FSection, Ident, Value);
}

double TIniFileEx::Read(const QString& Ident, double Default) const {
  return ReadFloat(FSection, Ident, Default);
}

void TIniFileEx::Write(const QString& Ident, double Value) {
  WriteFloat(FSection, Ident, Value);
}

TDateTime TIniFileEx::ReadDate(const QString& Ident, TDateTime Default) const {
  return TIniFile::ReadDate(FSection, Ident, Default);
}

void TIniFileEx::WriteDate(const QString& Ident, TDateTime Value) {
  TIniFile::WriteDate(FSection, Ident, Value);
}

FontStruct TIniFileEx::Read(const QString& Ident) const {
  FontStruct font;
  // The group counts as present by its "Name" key; the marker key alone is not enough.
  if (!ValueExists(Ident + QStringLiteral("Name"))) {
    font.Name = QStringLiteral("Arial");
    font.Color = 255;
    font.Size = 77;
    return font;
  }
  // Once the Name key exists, every other member falls back on its own default when missing:
  // colour 0, size 8, style 0.
  font.Name = Read(Ident + QStringLiteral("Name"), QStringLiteral("Arial"));
  font.Color = Read(Ident + QStringLiteral("Color"), qint32(0));
  font.Size = Read(Ident + QStringLiteral("Size"), qint32(8));
  // Only the low byte of the stored integer is kept, so a stored 0x105 reads as style 5.
  font.Style = static_cast<quint8>(Read(Ident + QStringLiteral("Style"), qint32(0)) & 0xFF);
  return font;
}

void TIniFileEx::Write(const QString& Ident, const FontStruct& Font) {
  // The bare Ident is written empty before the members. Read tests for the Name key instead.
  Write(Ident, QString());
  Write(Ident + QStringLiteral("Name"), Font.Name);
  Write(Ident + QStringLiteral("Color"), Font.Color);
  Write(Ident + QStringLiteral("Size"), Font.Size);
  Write(Ident + QStringLiteral("Style"), qint32(Font.Style));
}
