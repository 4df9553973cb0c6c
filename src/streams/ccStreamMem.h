#pragma once
// The typed encodings of the binary files over a block of memory: a file is loaded whole,
// parsed or built in memory, and written back whole. It shares every encoding of the buffered
// file stream; the file conventions (headers, magic versions, named checkpoints) are not here.

#include "Streams.h"
#include "ccStreamTyped.h"

#include <QByteArray>

#include <cstdint>
#include <memory>

class TVexaMemStream : public TTypedStream<TMemoryStream> {
public:
  static constexpr int64_t CopyBufferSize = 1048576;

  TVexaMemStream() = default;
  // A copy of Stream's size in bytes, read from Stream's position (so Stream is expected to
  // stand at its start; otherwise the read error). The new stream stands at 0. An absent
  // Stream is an assertion failure.
  static std::unique_ptr<TVexaMemStream> CreateFromStream(TStream* Stream);
  // A copy of the bytes from Stream's position to its end; Stream's position is put back. No
  // bytes left is the assertion "TVexaMemStream - Nothing to copy!".
  static std::unique_ptr<TVexaMemStream> CreateFromStreamPos(TStream* Stream);

  // The counted 8-bit string "<*>Checkpoint<*>".
  void WriteCheckPoint();
  [[nodiscard]] bool ReadCheckPoint();
  // The single byte 0A.
  void WriteLF();
  [[nodiscard]] bool ReadLF();
  // One 8-bit character (checked).
  void WriteChar(char Value) { WriteChecked(&Value, 1); }
  char ReadChar() {
    char value;
    ReadChecked(&value, 1);
    return value;
  }
  // Signed 16-bit, big-endian (checked).
  int16_t RevReadSmallInt() { return static_cast<int16_t>(RevReadWord()); }

  // The bytes of Value without a count (checked); an empty Value is an assertion failure.
  void WriteMagicNo(const QByteArray& Value);
  // ReadCharsA of Value's length; true when the bytes equal Value.
  [[nodiscard]] bool ReadMagicNo(const QByteArray& Value) {
    return ReadCharsA(Value.size()) == Value;
  }

  using TTypedStream::ReadStringA;
  // Exactly Len bytes: a negative Len is an assertion failure, a Len beyond the end raises
  // "TVexaMemStream-Invalid string size: " and Len.
  QByteArray ReadStringA(int Len);

  using TTypedStream::WriteChars;
  // The bytes without a count; an empty string is an assertion failure.
  void WriteChars(const QByteArray& Value);
};
