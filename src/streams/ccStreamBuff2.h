#pragma once
// The second generation of the library's file conventions: a header that starts with a fixed
// 32-bit magic value, so a file of the library is known by its first four bytes, header reads
// that answer a mismatch with false, and a padding block of a fixed 100-byte pattern that the
// reader checks, so a reader that lost its place notices it at the end of a section.

#include "ccStreamBuff.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

class TVexaBuffStream2 : public TVexaBuffStream {
public:
  // The first four bytes of the file: 72 46 75 51.
  static constexpr uint32_t HeaderMagic = 0x51754672;
  static constexpr int PaddingSize = 100;
  // The padding pattern: 100 characters, no terminator and no count in the file.
  static constexpr char PaddingPattern[PaddingSize + 1] =
      "<Quillframe - Buffer of 100 bytes. Pattern check -> Raises exception if the pattern not "
      "found!! ###>";

  using TVexaBuffStream::TVexaBuffStream;
  static std::unique_ptr<TVexaBuffStream2> CreateRead(const QString& FileName);
  static std::unique_ptr<TVexaBuffStream2> CreateWrite(const QString& FileName);

  // The magic, the counted signature and the version; no checks of its own.
  void WriteHeader(const QByteArray& Signature, uint16_t Version);
  // False when the magic or the signature differs; Version is set only on success. A stream
  // too short for the magic or the version raises the read error.
  [[nodiscard]] bool ReadHeaderVersion(const QByteArray& Signature, uint16_t& Version);
  // True exactly when the header carries Signature and Version.
  [[nodiscard]] bool ReadHeader(const QByteArray& Signature, uint16_t Version);

  // The first min(Bytes, 100) bytes of the pattern, then zeros; nothing when Bytes <= 0.
  void WritePadding(int Bytes);
  void WritePaddingDef() { WritePadding(PaddingSize); }
  // Consumes Bytes bytes; when there are at least 100, the first 100 must be the pattern or
  // "Invalid checkpoint!!" is raised.
  void ReadPaddingE(int Bytes);
  void ReadPaddingDef() { ReadPaddingE(PaddingSize); }
};
