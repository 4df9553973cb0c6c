#include "ccTextFile.h"

#include "Errors.h"
#include "ccIO.h"

#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>

namespace {

[[noreturn]] void RaiseWriteError(const QString& FileName, const QString& Reason) {
  throw Exception(QStringLiteral("Error writing to file %1: %2").arg(FileName, Reason));
}

bool WantsBom(TBomMode Bom, const QString& Text) {
  switch (Bom) {
  case bomAlways:
    return true;
  case bomIfNeeded:
    return HasNonAscii(Text);
  default:
    return false;
  }
}

void WriteAll(QIODevice& File, const QByteArray& Bytes, const QString& FileName) {
  if (File.write(Bytes) != Bytes.size())
    RaiseWriteError(FileName, File.errorString());
}

QStringConverter::Encoding EncodingFromBom(const QByteArray& Data) {
  if (Data.startsWith("\xEF\xBB\xBF"))
    return QStringConverter::Utf8;
  if (Data.startsWith("\xFF\xFE"))
    return QStringConverter::Utf16LE;
  if (Data.startsWith("\xFE\xFF"))
    return QStringConverter::Utf16BE;
  return QStringConverter::Utf8; // the system's code page on Linux
}

} // namespace

bool HasNonAscii(const QString& Text) {
  for (const QChar c : Text)
    if (c.unicode() > 127)
      return true;
  return false;
}

void WriteTextFile(const QString& FileName, const QString& Text, bool Overwrite, TBomMode Bom) {
  ForceDirectories(FolderOfFile(FileName, true));
  const QByteArray bytes = Text.toUtf8();
  if (Overwrite) {
    // The new text goes to a temporary file beside the old one, which it replaces only once
    // it is complete.
    QSaveFile file(FileName);
    if (!file.open(QIODevice::WriteOnly))
      RaiseWriteError(FileName, file.errorString());
    if (WantsBom(Bom, Text))
      WriteAll(file, QByteArrayLiteral("\xEF\xBB\xBF"), FileName);
    WriteAll(file, bytes, FileName);
    if (!file.commit())
      RaiseWriteError(FileName, file.errorString());
  } else {
    QFile file(FileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
      RaiseWriteError(FileName, file.errorString());
    WriteAll(file, bytes, FileName);
    if (!file.flush())
      RaiseWriteError(FileName, file.errorString());
    file.close();
    if (file.error() != QFileDevice::NoError)
      RaiseWriteError(FileName, file.errorString());
  }
}

QString ReadTextFile(const QString& FileName, std::optional<QStringConverter::Encoding> Encoding) {
  QFile file(FileName);
  if (!file.open(QIODevice::ReadOnly))
    throw EFOpenError(
        QStringLiteral("Cannot open file \"%1\". %2").arg(FileName, file.errorString()));
  const QByteArray data = file.readAll();
  if (file.error() != QFileDevice::NoError)
    throw EReadError(
        QStringLiteral("Cannot read file \"%1\". %2").arg(FileName, file.errorString()));
  // The decoder drops a leading byte-order mark of its own encoding.
  QStringDecoder decoder(Encoding ? *Encoding : EncodingFromBom(data));
  return decoder.decode(data);
}
