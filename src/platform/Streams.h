#pragma once
// Byte streams of the platform: an abstract stream, a buffered file stream over a file
// descriptor and a growable memory stream. The typed binary streams derive from the last two.
//
// Errors: a checked read that cannot complete raises EReadError ("Stream read error", followed
// by " - " and the file name for a file stream), a write that cannot complete raises EWriteError
// ("Stream write error" likewise, with the system's reason in brackets before the file name when
// the system refused the write: "Stream write error (No space left on device) - file"); opening
// a file raises EFOpenError, creating one EFCreateError.

#include "Errors.h"
#include "FileUtils.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <cstring>
#include <memory>

enum TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
public:
  TStream() = default;
  TStream(const TStream&) = delete;
  TStream& operator=(const TStream&) = delete;
  virtual ~TStream() = default;

  // Plain read: up to Count bytes, returns how many were read (0 at the end or for Count <= 0).
  virtual int64_t Read(void* Buffer, int64_t Count) = 0;
  // Plain write: returns the bytes written. A write that cannot complete raises EWriteError
  // rather than losing data without a word.
  virtual int64_t Write(const void* Buffer, int64_t Count) = 0;
  // Returns the new position. A position before the start raises EStreamError; one beyond the
  // end is allowed (reads there give nothing, a write there fills the gap with zeros).
  virtual int64_t Seek(int64_t Offset, TSeekOrigin Origin) = 0;
  virtual int64_t Position() const = 0;
  void SetPosition(int64_t Value) { Seek(Value, soBeginning); }
  virtual int64_t Size() const = 0;
  virtual void SetSize(int64_t NewSize) = 0;
  // The bytes between the position and the end; 0 when the position stands at or after the end.
  int64_t Remaining() const;

  // Checked read and write: exactly Count bytes or EReadError / EWriteError.
  void ReadBuffer(void* Buffer, int64_t Count);
  void WriteBuffer(const void* Buffer, int64_t Count);

  // Copies Count bytes from Source's position into this stream through a buffer of BufferSize
  // bytes (1 MiB when 0) and returns Count. Count = 0 copies all of Source from its start.
  // When Source holds fewer than Count bytes after its position, Source's read error is raised
  // before anything is allocated or copied. A negative Count is an assertion failure.
  int64_t CopyFrom(TStream& Source, int64_t Count, int64_t BufferSize = 0);

  // The file behind the stream; empty for a stream in memory.
  virtual QString FileName() const { return QString(); }

  // The stream's own read and write errors, naming its file where there is one.
  [[noreturn]] void RaiseReadError() const;
  [[noreturn]] void RaiseWriteError() const;
};

enum TFileMode {
  fmOpenRead,      // an existing file, reading only
  fmOpenWrite,     // an existing file, writing only
  fmOpenReadWrite, // an existing file, both
  fmCreate         // created, or truncated when it exists; reading and writing
};

// A file stream with a private buffer of the size given at creation. The buffer holds either
// bytes read ahead or bytes waiting to be written, never both. Destruction flushes and closes
// and never throws: a flush that fails there is reported on standard error. Close() does the
// same but raises the error, so a writer that must know calls Close().
class TBufferedFileStream : public TStream {
public:
  TBufferedFileStream(const QString& FileName, TFileMode Mode, int64_t BufferSize = 32768);
  // A stream over the temporary file of Target, as fmCreate gives it (empty, reading and
  // writing); its errors name Target's file. Close() it before Target.Commit().
  explicit TBufferedFileStream(TFileReplacement& Target, int64_t BufferSize = 32768);
  ~TBufferedFileStream() override;

  int64_t Read(void* Buffer, int64_t Count) final {
    if (static_cast<uint64_t>(Count) <= static_cast<uint64_t>(FBufLen - FBufPos)) {
      std::memcpy(Buffer, FBuffer.get() + FBufPos, static_cast<size_t>(Count));
      FBufPos += Count;
      return Count;
    }
    return ReadSlow(Buffer, Count);
  }
  int64_t Write(const void* Buffer, int64_t Count) final {
    if (FWriting && static_cast<uint64_t>(Count) <= static_cast<uint64_t>(FBufSize - FBufPos)) {
      std::memcpy(FBuffer.get() + FBufPos, Buffer, static_cast<size_t>(Count));
      FBufPos += Count;
      FBufLen = FBufPos;
      return Count;
    }
    return WriteSlow(Buffer, Count);
  }
  // The next Count bytes, consumed, where they already lie in the buffer; nullptr (and nothing
  // consumed) when they do not. Spares a copy for callers that decode bytes in place.
  const char* ReadInPlace(int64_t Count) {
    if (Count < 0 || Count > FBufLen - FBufPos || FWriting)
      return nullptr;
    const char* bytes = FBuffer.get() + FBufPos;
    FBufPos += Count;
    return bytes;
  }
  // Room for the next Count bytes in the buffer, counted as written; the caller fills it at
  // once. nullptr (and nothing written) when the buffer has no such room.
  char* WriteInPlace(int64_t Count) {
    if (!FWriting || Count < 0 || Count > FBufSize - FBufPos)
      return nullptr;
    char* bytes = FBuffer.get() + FBufPos;
    FBufPos += Count;
    FBufLen = FBufPos;
    return bytes;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) final;
  int64_t Position() const final { return FBufStart + FBufPos; }
  int64_t Size() const final;
  void SetSize(int64_t NewSize) final;
  QString FileName() const final { return FFileName; }

  // Writes the bytes waiting in the buffer to the file; EWriteError when that fails (the bytes
  // stay in the buffer).
  void FlushBuffer();
  // Flushes and closes the file; raises the flush's or the close's error after closing. Further
  // reads and writes fail. A second call does nothing.
  void Close();
  bool IsOpen() const { return FHandle >= 0; }
  int64_t BufferSize() const { return FBufSize; }

private:
  int64_t ReadSlow(void* Buffer, int64_t Count);
  int64_t WriteSlow(const void* Buffer, int64_t Count);
  int64_t ReadFromFile(char* Buffer, int64_t Count, int64_t Offset);
  void WriteToFile(const char* Buffer, int64_t Count, int64_t Offset);
  void DropReadAhead();

  QString FFileName;
  TFileMode FMode;
  int FHandle = -1;
  int64_t FBufSize;
  std::unique_ptr<char[]> FBuffer;
  int64_t FBufStart = 0; // file offset of the buffer's first byte
  int64_t FBufLen = 0;   // bytes valid (read ahead) or waiting (written)
  int64_t FBufPos = 0;   // position inside the buffer
  bool FWriting = false; // the buffer holds bytes waiting to be written
  int64_t FFileSize = 0; // size of the file as last known; nobody else writes to it
};

// A byte buffer with a size and a position that grows on write.
class TMemoryStream : public TStream {
public:
  TMemoryStream() = default;
  ~TMemoryStream() override = default;

  int64_t Read(void* Buffer, int64_t Count) final {
    const int64_t avail = FSize - FPosition;
    if (Count <= 0 || avail <= 0)
      return 0;
    const int64_t n = Count < avail ? Count : avail;
    std::memcpy(Buffer, FMemory.get() + FPosition, static_cast<size_t>(n));
    FPosition += n;
    return n;
  }
  int64_t Write(const void* Buffer, int64_t Count) final {
    if (Count > 0 && FPosition <= FSize && Count <= FCapacity - FPosition) {
      std::memcpy(FMemory.get() + FPosition, Buffer, static_cast<size_t>(Count));
      FPosition += Count;
      if (FPosition > FSize)
        FSize = FPosition;
      return Count;
    }
    return WriteSlow(Buffer, Count);
  }
  // The next Count bytes, consumed; nullptr (and nothing consumed) when fewer are left.
  const char* ReadInPlace(int64_t Count) {
    if (Count < 0 || Count > FSize - FPosition)
      return nullptr;
    const char* bytes = FMemory.get() + FPosition;
    FPosition += Count;
    return bytes;
  }
  // Room for the next Count bytes, counted as written; the caller fills it at once. nullptr
  // (and nothing written) when the memory would have to grow first.
  char* WriteInPlace(int64_t Count) {
    if (Count <= 0 || FPosition > FSize || Count > FCapacity - FPosition)
      return nullptr;
    char* bytes = FMemory.get() + FPosition;
    FPosition += Count;
    if (FPosition > FSize)
      FSize = FPosition;
    return bytes;
  }
  int64_t Seek(int64_t Offset, TSeekOrigin Origin) final;
  int64_t Position() const final { return FPosition; }
  int64_t Size() const final { return FSize; }
  // Keeps the bytes up to NewSize; new bytes are zeros. A position beyond the new end moves to
  // the end.
  void SetSize(int64_t NewSize) final;

  // Empties the stream and frees its memory.
  void Clear();
  const char* Memory() const { return FMemory.get(); }
  char* Memory() { return FMemory.get(); }
  // A copy of the whole content.
  QByteArray Bytes() const;

  // Replaces the whole content with all of Source (from its start); the position stays, unless
  // it lies beyond the new end. On failure the old content is kept.
  void LoadFromStream(TStream& Source);
  // Writes the whole content into Dest at Dest's position.
  void SaveToStream(TStream& Dest) const;
  // LoadFromStream of the file, read through a 32 KiB buffer. EFOpenError when it cannot be
  // opened.
  void LoadFromFile(const QString& FileName);
  // Writes the whole content to a temporary file beside FileName and renames it over FileName,
  // so that a failed save leaves the old file as it was. EFCreateError when the file cannot be
  // created, EWriteError when writing or the rename fails.
  void SaveToFile(const QString& FileName) const;

private:
  int64_t WriteSlow(const void* Buffer, int64_t Count);
  void Reserve(int64_t MinCapacity);

  std::unique_ptr<char[]> FMemory;
  int64_t FSize = 0;
  int64_t FCapacity = 0;
  int64_t FPosition = 0;
};
