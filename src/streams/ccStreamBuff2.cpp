/*
 * Extends the buffered stream with a header that opens with the 32-bit HeaderMagic before the
 * counted signature and 16-bit version. It also adds padding that begins with PaddingPattern, up
 * to PaddingSize bytes, and continues with the base class's padding. Reading checks the header
 * fields in the order they are written and stops at the first mismatch.
 */
#include "ccStreamBuff2.h"

#include <algorithm>
#include <cstring>

std::unique_ptr<TVexaBuffStream2> TVexaBuffStream2::CreateRead(const QString& FileName) {
  return std::make_unique<TVexaBuffStream2>(FileName, fmOpenRead);
}

std::unique_ptr<TVexaBuffStream2> TVexaBuffStream2::CreateWrite(const QString& FileName) {
  return std::make_unique<TVexaBuffStream2>(FileName, fmCreate);
}

void TVexaBuffStream2::WriteHeader(const QByteArray& Signature, uint16_t Version) {
  WriteCardinal(HeaderMagic);
  WriteStringA(Signature);
  WriteWord(Version);
}

bool TVexaBuffStream2::ReadHeaderVersion(const QByteArray& Signature, uint16_t& Version) {
  // Each mismatch returns false at once, leaving Version unchanged and the stream just past the
  // field that failed.
  if (ReadCardinal() != HeaderMagic)
    return false;
  if (ReadStringA() != Signature)
    return false;
  Version = ReadWord();
  return true;
}

bool TVexaBuffStream2::ReadHeader(const QByteArray& Signature, uint16_t Version) {
  Assert(!Signature.isEmpty(), QStringLiteral("Signature is empty!"));
  Assert(Version > 0, QStringLiteral("Version must be > 0"));
  uint16_t found = 0;
  return ReadHeaderVersion(Signature, found) && found == Version;
}

void TVexaBuffStream2::WritePadding(int Bytes) {
  if (Bytes <= 0)
    return;
  const int pattern = std::min(Bytes, PaddingSize);
  PushData(PaddingPattern, pattern);
  // Only the part beyond the pattern goes through the base class's padding.
  TVexaBuffStream::WritePadding(Bytes - pattern);
}

void TVexaBuffStream2::ReadPaddingE(int Bytes) {
  if (Bytes <= 0)
    return;
  // Checked first, so a block longer than what is left fails before any byte is consumed.
  if (Bytes > Left())
    RaiseReadError();
  char head[PaddingSize];
  const int checked = std::min(Bytes, PaddingSize);
  ReadChecked(head, checked);
  // The whole block is consumed before it is judged; bytes after the 100th are not examined.
  ReadPadding(Bytes - checked);
  if (Bytes >= PaddingSize && std::memcmp(head, PaddingPattern, PaddingSize) != 0)
    throw Exception(QStringLiteral("Invalid checkpoint!!"));
}
