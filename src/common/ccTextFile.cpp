#include "ccTextFile.h"

#include "Errors.h"
#include "FileUtils.h"
#include "ccIO.h"

#include <QFile>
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
  // A folder that cannot be made fails the write below, which names the file and the reason.
  (void)ForceDirectories(FolderOfFile(FileName, true));
  if (Overwrite) {
    // The new text goes to a temporary file beside the old one, which it replaces only once
    // it is complete.
    QByteArray bytes;
    if (WantsBom(Bom, Text))
      bytes = QByteArrayLiteral("\xEF\xBB\xBF");
    bytes += Text.toUtf8();
    RFileWriteFailure failure;
    if (!TryWriteFileAtomically(FileName, bytes, failure))
      RaiseWriteError(FileName, failure.Reason);
  } else {
    QFile file(FileName);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Append))
      RaiseWriteError(FileName, file.errorString());
    const QByteArray bytes = Text.toUtf8();
    if (file.write(bytes) != bytes.size())
      RaiseWriteError(FileName, file.errorString());
    if (!file.flush())
      RaiseWriteError(FileName, file.errorString());
    file.close();
    if (file.error() != QFileDevice::NoError)
      RaiseWriteError(FileName, file.errorString());
  }
}

QString ReadTextFile(const QString& FileName, std::optional<QStringConverter::Encoding> Encoding) {
  const QByteArray data = ReadFileBytes(FileName);
  // The decoder drops a leading byte-order mark of its own encoding.
  QStringDecoder decoder(Encoding ? *Encoding : EncodingFromBom(data));
  return decoder.decode(data);
}
