#pragma once
// The typed reader and writer of the system's binary files: a buffered file stream used either
// for reading (1 MiB buffer) or for writing (32 KiB buffer), with the library's file
// conventions on top of the shared encodings: signature-and-version headers, a magic number
// with a version, named checkpoints and zero padding.

#include "Streams.h"
#include "ccStreamTyped.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

class TVexaBuffStream : public TTypedStream<TBufferedFileStream> {
public:
  static constexpr int64_t ReadBufferSize = 1048576;
  static constexpr int64_t WriteBufferSize = 32768;

  // Mode fmOpenRead opens an existing file for reading (EFOpenError when it cannot);
  // fmCreate creates or truncates the file for writing (EFCreateError when it cannot).
  TVexaBuffStream(const QString& FileName, TFileMode Mode);
  // A writer over the temporary file of Target, so that the file is replaced only when the
  // whole content was written: Close() the stream, then Target.Commit().
  explicit TVexaBuffStream(TFileReplacement& Target);
  static std::unique_ptr<TVexaBuffStream> CreateRead(const QString& FileName);
  static std::unique_ptr<TVexaBuffStream> CreateWrite(const QString& FileName);

  // The magic number of WriteMagicVer and ReadMagicVer; the caller sets it before using them.
  QByteArray MagicNo;

  // ---- text ----
  using TTypedStream::ReadString;
  // Exactly Len bytes, no count, decoded from UTF-8; Len <= 0 reads nothing.
  QString ReadString(int Len) { return ReadChars(Len); }
  // The UTF-8 bytes without a count.
  void WriteStringNoLen(const QString& Value) { WriteChars(Value); }
  using TTypedStream::WriteChars;
  // The bytes without a count; an empty string is an assertion failure.
  void WriteChars(const QByteArray& Value);

  // ---- 8-bit strings ----
  using TTypedStream::ReadStringA;
  // A plain read of up to Len bytes, shortened to what was read; Len <= 0 reads nothing.
  QByteArray ReadStringA(int Len);
  // As ReadStringA(Len), but a negative Len is an assertion failure and a Len beyond the end
  // of the file raises "TVexaBuffStream-Invalid string size: " and Len.
  QByteArray ReadStringAR(int Len);
  // The bytes without a count; an empty string is an assertion failure.
  void WriteStringANoLen(const QByteArray& Value);

  // ---- markers ----
  void WriteEnter();
  // True when the next two bytes are CR LF.
  [[nodiscard]] bool ReadEnter();
  // The counted 8-bit string "<*>Checkpoint<*>" followed by Name.
  void WriteCheckPoint(const QByteArray& Name);
  [[nodiscard]] bool ReadCheckPoint(const QByteArray& Name);
  // ReadCheckPoint; a mismatch raises "Checkpoint failure! " CR LF and Name.
  void ReadCheckPointE(const QByteArray& Name);

  // ---- magic number ----
  // The bytes of Value without a count (plain write).
  void WriteMagicNo(const QByteArray& Value);
  // A plain read of as many bytes as Value has; true when they equal it.
  [[nodiscard]] bool ReadMagicNo(const QByteArray& Value);
  // The field MagicNo, then MVersion as unsigned 16-bit.
  void WriteMagicVer(uint16_t MVersion);
  // The version after a matching MagicNo, else 0 (and no version is read).
  [[nodiscard]] uint16_t ReadMagicVer();

  // ---- header: counted signature and unsigned 16-bit version ----
  void WriteHeader(const QByteArray& Signature, uint16_t Version);
  // The version after a matching signature, else 0 (and no version is read).
  [[nodiscard]] uint16_t ReadHeader(const QByteArray& Signature);
  // Raises "Invalid file signature in ..." or "Invalid file version in ..." on a mismatch.
  void ReadHeader(const QByteArray& Signature, uint16_t Version);
  // True when the signature and the version after it match.
  [[nodiscard]] bool ReadHeaderTry(const QByteArray& Signature, uint16_t Version);
  // The version after a matching signature; a different one raises "The file signature does
  // not match!".
  uint16_t ReadHeaderVersion(const QByteArray& Signature);
};
