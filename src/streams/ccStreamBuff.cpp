/*
 * Implements the file conventions of TVexaBuffStream on the typed stream: raw byte writes, line
 * ends, checkpoints, magic numbers and signature headers. Each marker has a write and one or more
 * reads that must be called at the same place in the stream, because a failing read still consumes
 * bytes. A header is a counted signature followed by a 16-bit version. A checkpoint is one counted
 * string made of a fixed tag and the name. A magic version is the raw MagicNo followed by a 16-bit
 * version. The readers report a mismatch in one of three ways: a zero version, false, or an
 * Exception.
 */
#include "ccStreamBuff.h"

namespace {

const QByteArray CheckPointTag = QByteArrayLiteral("<*>Checkpoint<*>");

// Called from the constructor's initializer, so the mode is asserted before the base stream opens
// the file.
int64_t BufferSizeFor(TFileMode Mode) {
  Assert(Mode == fmOpenRead || Mode == fmCreate,
         QStringLiteral("TVexaBuffStream opens for reading or creates for writing"));
  return Mode == fmOpenRead ? TVexaBuffStream::ReadBufferSize : TVexaBuffStream::WriteBufferSize;
}

} // namespace

TVexaBuffStream::TVexaBuffStream(const QString& FileName, TFileMode Mode)
    : TTypedStream(FileName, Mode, BufferSizeFor(Mode)) {}

TVexaBuffStream::TVexaBuffStream(TFileReplacement& Target)
    : TTypedStream(Target, WriteBufferSize) {}

std::unique_ptr<TVexaBuffStream> TVexaBuffStream::CreateRead(const QString& FileName) {
  return std::make_unique<TVexaBuffStream>(FileName, fmOpenRead);
}

std::unique_ptr<TVexaBuffStream> TVexaBuffStream::CreateWrite(const QString& FileName) {
  return std::make_unique<TVexaBuffStream>(FileName, fmCreate);
}

void TVexaBuffStream::WriteChars(const QByteArray& Value) {
  Assert(!Value.isEmpty(), QStringLiteral("TVexaBuffStream.WriteChars - The string is empty"));
  PushData(Value);
}

QByteArray TVexaBuffStream::ReadStringA(int Len) {
  return Len <= 0 ? QByteArray() : ReadUpTo(Len);
}

QByteArray TVexaBuffStream::ReadStringAR(int Len) {
  Assert(Len >= 0, QStringLiteral("TVexaBuffStream-String size is: ") + QString::number(Len));
  // Compared with the file size before reading, so a short file raises instead of giving a
  // shortened string. At position 90 of 100 bytes, Len 20 fails.
  if (Position() + Len > Size())
    throw Exception(QStringLiteral("TVexaBuffStream-Invalid string size: ") + QString::number(Len));
  return ReadStringA(Len);
}

void TVexaBuffStream::WriteStringANoLen(const QByteArray& Value) {
  Assert(!Value.isEmpty(), QStringLiteral("WriteStringA - The string is empty"));
  PushData(Value);
}

void TVexaBuffStream::WriteEnter() {
  WriteChecked("\r\n", 2);
}

bool TVexaBuffStream::ReadEnter() {
  char bytes[2];
  ReadChecked(bytes, 2);
  // Both bytes are consumed whether or not they are CR LF.
  return bytes[0] == '\r' && bytes[1] == '\n';
}

void TVexaBuffStream::WriteCheckPoint(const QByteArray& Name) {
  // Tag and name form one counted string, so a checkpoint with another name fails as a whole.
  WriteStringA(CheckPointTag + Name);
}

bool TVexaBuffStream::ReadCheckPoint(const QByteArray& Name) {
  // The whole counted string is read, so even a mismatch moves past it.
  return ReadStringA() == CheckPointTag + Name;
}

void TVexaBuffStream::ReadCheckPointE(const QByteArray& Name) {
  if (!ReadCheckPoint(Name))
    throw Exception(QStringLiteral("Checkpoint failure! \r\n") + QString::fromLatin1(Name));
}

void TVexaBuffStream::WriteMagicNo(const QByteArray& Value) {
  Assert(!Value.isEmpty(), QStringLiteral("Magic number is empty!"));
  Write(Value.constData(), Value.size());
}

bool TVexaBuffStream::ReadMagicNo(const QByteArray& Value) {
  // A fixed count is read with no length prefix. At the end of the file fewer bytes come back and
  // the comparison fails.
  return ReadUpTo(Value.size()) == Value;
}

void TVexaBuffStream::WriteMagicVer(uint16_t MVersion) {
  Assert(!MagicNo.isEmpty(), QStringLiteral("Magic number is empty!"));
  // A version of 0 cannot be written, because ReadMagicVer returns 0 for a wrong magic number and
  // a stored 0 could not be told from that.
  if (MVersion == 0)
    throw Exception(QStringLiteral("MagicVersion must be higher than 0!"));
  PushData(MagicNo);
  WriteWord(MVersion);
}

uint16_t TVexaBuffStream::ReadMagicVer() {
  Assert(!MagicNo.isEmpty(), QStringLiteral("MagicNo is empty!"));
  // When the bytes differ, the version word is not read, and the stream stands just after the
  // compared bytes.
  return ReadUpTo(MagicNo.size()) == MagicNo ? ReadWord() : 0;
}

void TVexaBuffStream::WriteHeader(const QByteArray& Signature, uint16_t Version) {
  Assert(!Signature.isEmpty(), QStringLiteral("Signature is empty!"));
  // As with the magic version, 0 is kept free because ReadHeader(Signature) returns it for a wrong
  // signature.
  Assert(Version > 0, QStringLiteral("Version must be higher than 0!"));
  WriteStringA(Signature);
  WriteWord(Version);
}

uint16_t TVexaBuffStream::ReadHeader(const QByteArray& Signature) {
  Assert(!Signature.isEmpty(), QStringLiteral("Signature is empty!"));
  return ReadStringA() == Signature ? ReadWord() : 0;
}

void TVexaBuffStream::ReadHeader(const QByteArray& Signature, uint16_t Version) {
  // An empty file is an assertion failure before anything is read.
  Assert(Size() != 0, QStringLiteral("File is empty!"));
  Assert(!Signature.isEmpty(), QStringLiteral("Signature is empty!"));
  const QByteArray found = ReadStringA();
  if (found != Signature)
    throw Exception(QStringLiteral("Invalid file signature in ") + FileName() +
                    QStringLiteral("\r\n") + QString::fromLatin1(Signature) +
                    QStringLiteral(" expected. ") + QString::fromLatin1(found) +
                    QStringLiteral(" found."));
  const uint16_t foundVersion = ReadWord();
  if (foundVersion != Version)
    throw Exception(QStringLiteral("Invalid file version in ") + FileName() +
                    QStringLiteral("\r\n") + QString::number(Version) +
                    QStringLiteral(" expected. ") + QString::number(foundVersion) +
                    QStringLiteral(" found."));
}

bool TVexaBuffStream::ReadHeaderTry(const QByteArray& Signature, uint16_t Version) {
  Assert(!Signature.isEmpty(), QStringLiteral("Signature is empty!"));
  Assert(Version > 0, QStringLiteral("Version must be > 0"));
  // && short-circuits, so after a wrong signature the version is not read.
  return ReadStringA() == Signature && ReadWord() == Version;
}

uint16_t TVexaBuffStream::ReadHeaderVersion(const QByteArray& Signature) {
  Assert(!Signature.isEmpty(), QStringLiteral("Signature is empty!"));
  const QByteArray found = ReadStringA();
  if (found != Signature)
    throw Exception(QStringLiteral("The file signature does not match!\r\n") +
                    QString::fromLatin1(found) + QStringLiteral("/") +
                    QString::fromLatin1(Signature));
  // Any version is accepted here, and the caller decides which ones it can read.
  return ReadWord();
}
