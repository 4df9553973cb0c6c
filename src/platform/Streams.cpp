/*
 * Implements the byte streams. TStream builds checked reads and writes, copying and its error
 * messages on top of the virtual Read, Write, Seek and Size of each stream. TBufferedFileStream
 * keeps one buffer window that starts at file offset FBufStart and holds either bytes read ahead
 * or bytes waiting to be written. It changes mode by flushing or by dropping the read-ahead, and
 * it uses pread and pwrite at explicit offsets, so the descriptor's own offset never matters. The
 * inline fast paths in the header fall back to ReadSlow and WriteSlow here. TMemoryStream keeps
 * one allocation, grows it by half again and fills gaps with zeros.
 */
#include "Streams.h"

#include "FileUtils.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// CopyFrom's buffer when the caller passes a BufferSize of 0 or less: 1 MiB.
constexpr int64_t DefaultCopyBuffer = 1048576;

// Gives "Text - file", or Text alone when the name is empty, as it is for a memory stream.
QString WithFile(const char* Text, const QString& FileName) {
  QString message = QString::fromLatin1(Text);
  if (!FileName.isEmpty())
    message += QStringLiteral(" - ") + FileName;
  return message;
}

// A write the system refused, with its reason ("Stream write error (No space left on device) -
// file"); the file name stays last, as in every stream error.
QString WriteErrorText(int Error, const QString& FileName) {
  QString text = QStringLiteral("Stream write error (%1)").arg(SystemErrorText(Error));
  if (!FileName.isEmpty())
    text += QStringLiteral(" - ") + FileName;
  return text;
}

// The position that Offset from Origin names, from the stream's current position and size.
int64_t SeekTarget(int64_t Offset, TSeekOrigin Origin, int64_t Current, int64_t End) {
  int64_t base = 0;
  switch (Origin) {
  case soBeginning:
    break;
  case soCurrent:
    base = Current;
    break;
  case soEnd:
    base = End;
    break;
  }
  // For example, soEnd with End 100 and Offset -10 gives 90. The callers reject any result below
  // 0.
  return CheckedAdd(base, Offset);
}

} // namespace

// ---- TStream ------------------------------------------------------------------------------------

int64_t TStream::Remaining() const {
  // Size 10 at position 15 gives -5, which is reported as 0.
  const int64_t left = Size() - Position();
  return left > 0 ? left : 0;
}

// A Count of 0 or less does nothing; a short read or write raises the stream's own error.
void TStream::ReadBuffer(void* Buffer, int64_t Count) {
  if (Count > 0 && Read(Buffer, Count) != Count)
    RaiseReadError();
}

void TStream::WriteBuffer(const void* Buffer, int64_t Count) {
  if (Count > 0 && Write(Buffer, Count) != Count)
    RaiseWriteError();
}

int64_t TStream::CopyFrom(TStream& Source, int64_t Count, int64_t BufferSize) {
  Assert(Count >= 0, QStringLiteral("CopyFrom - negative count"));
  // Count 0 means all of Source, so Source is rewound and its whole size is copied, wherever its
  // position stood.
  if (Count == 0) {
    Source.SetPosition(0);
    Count = Source.Size();
  }
  // The count may come from a file: check it against what is there before allocating anything.
  if (Count > Source.Remaining())
    Source.RaiseReadError();
  if (BufferSize <= 0)
    BufferSize = DefaultCopyBuffer;
  // The buffer is never larger than the copy: 100 bytes with the 1 MiB default allocate only 100.
  const int64_t chunk = std::min(BufferSize, Count);
  // An empty Source, reached through Count 0, returns before anything is allocated.
  if (chunk == 0)
    return 0;
  const auto buffer = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(chunk));
  // A copy of 2.5 MiB through 1 MiB chunks moves 1, 1 and then 0.5 MiB.
  for (int64_t left = Count; left > 0;) {
    const int64_t n = std::min(left, chunk);
    Source.ReadBuffer(buffer.get(), n);
    WriteBuffer(buffer.get(), n);
    left -= n;
  }
  return Count;
}

void TStream::RaiseReadError() const {
  // FileName() is virtual, so a file stream's error names its file.
  throw EReadError(WithFile("Stream read error", FileName()));
}

void TStream::RaiseWriteError() const {
  throw EWriteError(WithFile("Stream write error", FileName()));
}

// ---- TBufferedFileStream ------------------------------------------------------------------------

TBufferedFileStream::TBufferedFileStream(const QString& FileName, TFileMode Mode,
                                         int64_t BufferSize)
    : FFileName(FileName), FMode(Mode), FBufSize(BufferSize > 0 ? BufferSize : 32768) {
  // O_CLOEXEC keeps the descriptor out of child processes. The 0666 mode only matters when
  // fmCreate creates the file.
  int flags = O_CLOEXEC;
  switch (Mode) {
  case fmOpenRead:
    flags |= O_RDONLY;
    break;
  case fmOpenWrite:
    flags |= O_WRONLY;
    break;
  case fmOpenReadWrite:
    flags |= O_RDWR;
    break;
  case fmCreate:
    flags |= O_RDWR | O_CREAT | O_TRUNC;
    break;
  }
  const QByteArray path = QFile::encodeName(FileName);
  int handle;
  // An open interrupted by a signal is retried.
  do {
    handle = ::open(path.constData(), flags, 0666);
  } while (handle < 0 && errno == EINTR);
  int error = handle < 0 ? errno : 0;
  struct stat info {};
  if (handle >= 0) {
    // A directory can be opened for reading, so fstat rejects it with EISDIR. The handle is closed
    // before the throw so that it does not leak.
    if (::fstat(handle, &info) != 0)
      error = errno;
    else if (S_ISDIR(info.st_mode))
      error = EISDIR;
    if (error != 0)
      ::close(handle);
  }
  if (error != 0) {
    const QString text = QStringLiteral("\"%1\". %2").arg(FileName, SystemErrorText(error));
    if (Mode == fmCreate)
      throw EFCreateError(QStringLiteral("Cannot create file ") + text);
    throw EFOpenError(QStringLiteral("Cannot open file ") + text);
  }
  FHandle = handle;
  // Only a regular file has a meaningful st_size; a pipe or device starts at size 0.
  FFileSize = S_ISREG(info.st_mode) ? static_cast<int64_t>(info.st_size) : 0;
  FBuffer = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(FBufSize));
}

TBufferedFileStream::TBufferedFileStream(TFileReplacement& Target, int64_t BufferSize)
    : FFileName(Target.FileName()), FMode(fmCreate), FBufSize(BufferSize > 0 ? BufferSize : 32768) {
  Assert(Target.Handle() >= 0, QStringLiteral("TBufferedFileStream - the replacement is closed"));
  // The stream gets its own duplicate descriptor, which it closes itself, and leaves Target's
  // handle open. FFileSize stays 0, as for a newly created file.
  const int handle = ::fcntl(Target.Handle(), F_DUPFD_CLOEXEC, 0);
  if (handle < 0)
    throw EFCreateError(
        QStringLiteral("Cannot create file \"%1\". %2").arg(FFileName, SystemErrorText(errno)));
  FHandle = handle;
  FBuffer = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(FBufSize));
}

TBufferedFileStream::~TBufferedFileStream() {
  // A stream that Close() has already shut holds nothing to flush.
  if (FHandle < 0)
    return;
  try {
    FlushBuffer();
  } catch (const Exception& e) {
    // A destructor must not throw; the bytes that could not be written are not lost silently.
    std::fprintf(stderr, "%s\n", e.Describe().toLocal8Bit().constData());
  }
  // A failed close is reported only after writing, since a stream that only read has lost nothing.
  if (::close(FHandle) != 0 && FWriting)
    std::fprintf(stderr, "EWriteError: %s\n",
                 WriteErrorText(errno, FFileName).toLocal8Bit().constData());
}

// Loops over partial reads and retries EINTR. It stops at end of file (n == 0) and returns fewer
// bytes than asked, and raises the read error for any other failure.
int64_t TBufferedFileStream::ReadFromFile(char* Buffer, int64_t Count, int64_t Offset) {
  int64_t done = 0;
  while (done < Count) {
    const ssize_t n = ::pread(FHandle, Buffer + done, static_cast<size_t>(Count - done),
                              static_cast<off_t>(Offset + done));
    if (n < 0) {
      if (errno == EINTR)
        continue;
      RaiseReadError();
    }
    if (n == 0)
      break;
    done += n;
  }
  return done;
}

void TBufferedFileStream::WriteToFile(const char* Buffer, int64_t Count, int64_t Offset) {
  int64_t done = 0;
  while (done < Count) {
    const ssize_t n = ::pwrite(FHandle, Buffer + done, static_cast<size_t>(Count - done),
                               static_cast<off_t>(Offset + done));
    if (n < 0 && errno == EINTR)
      continue;
    // A write of zero bytes is treated as EIO, so the loop cannot spin forever.
    if (n <= 0)
      throw EWriteError(WriteErrorText(n < 0 ? errno : EIO, FFileName));
    done += n;
  }
  // The known size only grows: rewriting bytes inside the file leaves it unchanged.
  FFileSize = std::max(FFileSize, Offset + Count);
}

void TBufferedFileStream::FlushBuffer() {
  if (!FWriting || FBufLen == 0)
    return;
  // On failure the bytes stay in the buffer: a later flush (or the destructor) tries again.
  WriteToFile(FBuffer.get(), FBufLen, FBufStart);
  // The window moves past the written bytes: FBufStart 100 with FBufLen 50 becomes an empty window
  // at 150.
  FBufStart += FBufLen;
  FBufLen = 0;
  FBufPos = 0;
}

void TBufferedFileStream::DropReadAhead() {
  // Discards the unread read-ahead without moving Position(): FBufStart 0, FBufPos 10, FBufLen 100
  // becomes an empty window at 10.
  FBufStart += FBufPos;
  FBufLen = 0;
  FBufPos = 0;
}

int64_t TBufferedFileStream::ReadSlow(void* Buffer, int64_t Count) {
  if (Count <= 0)
    return 0;
  if (FHandle < 0)
    RaiseReadError();
  if (FWriting) {
    // Pending bytes must reach the file before pread can see them.
    FlushBuffer();
    FWriting = false;
  }
  char* out = static_cast<char*>(Buffer);
  // What the buffer still holds first.
  const int64_t held = FBufLen - FBufPos;
  std::memcpy(out, FBuffer.get() + FBufPos, static_cast<size_t>(held));
  int64_t done = held;
  FBufPos = FBufLen;
  DropReadAhead();
  const int64_t left = Count - done;
  // With a 32768-byte buffer, a request of 100000 with 1000 bytes held takes those 1000 and reads
  // 99000 directly.
  if (left >= FBufSize) {
    // A large request goes straight into the caller's memory.
    const int64_t n = ReadFromFile(out + done, left, FBufStart);
    FBufStart += n;
    return done + n;
  }
  // Otherwise one full buffer is read from the position. Near end of file FBufLen may be short,
  // and so is the count returned.
  FBufLen = ReadFromFile(FBuffer.get(), FBufSize, FBufStart);
  const int64_t n = std::min(left, FBufLen);
  std::memcpy(out + done, FBuffer.get(), static_cast<size_t>(n));
  FBufPos = n;
  return done + n;
}

int64_t TBufferedFileStream::WriteSlow(const void* Buffer, int64_t Count) {
  if (Count <= 0)
    return 0;
  // A stream opened for reading refuses at once rather than at the next flush.
  if (FHandle < 0 || FMode == fmOpenRead)
    RaiseWriteError();
  if (!FWriting) {
    // The window must start at the current position before bytes are queued there.
    DropReadAhead();
    FWriting = true;
  }
  const char* in = static_cast<const char*>(Buffer);
  // The fast path failed because the buffer was not in write mode or had no room, so what waits is
  // written out first.
  FlushBuffer();
  if (Count >= FBufSize) {
    WriteToFile(in, Count, FBufStart);
    FBufStart += Count;
    return Count;
  }
  std::memcpy(FBuffer.get(), in, static_cast<size_t>(Count));
  FBufPos = FBufLen = Count;
  return Count;
}

int64_t TBufferedFileStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  const int64_t target = SeekTarget(Offset, Origin, Position(), Size());
  if (target < 0)
    throw EStreamError(WithFile("Invalid stream position", FFileName));
  if (target == Position())
    return target;
  // Still in write mode: pending bytes go out and an empty window starts at the target.
  if (FWriting) {
    FlushBuffer();
    FBufStart = target;
  } else if (target >= FBufStart && target <= FBufStart + FBufLen) {
    FBufPos = target - FBufStart; // still inside the bytes read ahead
  } else {
    FBufStart = target;
    FBufLen = FBufPos = 0;
  }
  return target;
}

int64_t TBufferedFileStream::Size() const {
  // Pending bytes may reach past the known size: FFileSize 100, FBufStart 90, FBufLen 30 give 120.
  return FWriting && FBufLen > 0 ? std::max(FFileSize, FBufStart + FBufLen) : FFileSize;
}

void TBufferedFileStream::SetSize(int64_t NewSize) {
  Assert(NewSize >= 0, QStringLiteral("SetSize - negative size"));
  if (FHandle < 0)
    RaiseWriteError();
  const int64_t position = Position();
  FlushBuffer();
  // The position is kept even when it lies beyond NewSize after truncating.
  FBufStart = position;
  FBufLen = FBufPos = 0;
  if (::ftruncate(FHandle, static_cast<off_t>(NewSize)) != 0)
    throw EWriteError(WriteErrorText(errno, FFileName));
  FFileSize = NewSize;
}

void TBufferedFileStream::Close() {
  if (FHandle < 0)
    return;
  const int handle = FHandle;
  bool failed = false;
  QString message;
  try {
    FlushBuffer();
  } catch (const EWriteError& e) {
    failed = true;
    message = e.Message();
  }
  // The stream counts as closed before close() runs, so after a throw the destructor does nothing.
  // Bytes whose flush failed are dropped.
  FHandle = -1;
  FWriting = false;
  FBufStart += FBufPos;
  FBufLen = FBufPos = 0;
  // The flush's error takes precedence over the close's.
  if (::close(handle) != 0 && !failed) {
    failed = true;
    message = WriteErrorText(errno, FFileName);
  }
  if (failed)
    throw EWriteError(message);
}

// ---- TMemoryStream ------------------------------------------------------------------------------

void TMemoryStream::Reserve(int64_t MinCapacity) {
  if (MinCapacity <= FCapacity)
    return;
  // Grow by half again so that many small writes cost amortised constant time.
  int64_t capacity = std::max<int64_t>(MinCapacity, FCapacity + FCapacity / 2);
  // At least 256 bytes: a first write of 10 allocates 256, and capacity 1000 needing 1001 becomes
  // 1500.
  capacity = std::max<int64_t>(capacity, 256);
  std::unique_ptr<char[]> memory;
  try {
    // On failure the old memory is untouched.
    memory = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(capacity));
  } catch (const std::bad_alloc&) {
    throw EOutOfMemory(QStringLiteral("Out of memory"));
  }
  if (FSize > 0)
    std::memcpy(memory.get(), FMemory.get(), static_cast<size_t>(FSize));
  FMemory = std::move(memory);
  FCapacity = capacity;
}

int64_t TMemoryStream::WriteSlow(const void* Buffer, int64_t Count) {
  if (Count <= 0)
    return 0;
  const int64_t end = CheckedAdd(FPosition, Count);
  Reserve(end);
  // Size 10 with position 20 zeroes bytes 10 to 19 before the copy.
  if (FPosition > FSize) // a write beyond the end: the gap reads as zeros
    std::memset(FMemory.get() + FSize, 0, static_cast<size_t>(FPosition - FSize));
  std::memcpy(FMemory.get() + FPosition, Buffer, static_cast<size_t>(Count));
  FPosition = end;
  FSize = std::max(FSize, end);
  return Count;
}

int64_t TMemoryStream::Seek(int64_t Offset, TSeekOrigin Origin) {
  const int64_t target = SeekTarget(Offset, Origin, FPosition, FSize);
  if (target < 0)
    throw EStreamError(QStringLiteral("Invalid stream position"));
  // No upper bound: positions beyond FSize are allowed.
  FPosition = target;
  return target;
}

void TMemoryStream::SetSize(int64_t NewSize) {
  Assert(NewSize >= 0, QStringLiteral("SetSize - negative size"));
  // Shrinking keeps the capacity, because Reserve returns early.
  Reserve(NewSize);
  if (NewSize > FSize)
    std::memset(FMemory.get() + FSize, 0, static_cast<size_t>(NewSize - FSize));
  FSize = NewSize;
  if (FPosition > FSize)
    FPosition = FSize;
}

void TMemoryStream::Clear() {
  FMemory.reset();
  FSize = FCapacity = FPosition = 0;
}

QByteArray TMemoryStream::Bytes() const {
  // FMemory is null for an empty stream, hence the branch.
  return FSize > 0 ? QByteArray(FMemory.get(), static_cast<qsizetype>(FSize)) : QByteArray();
}

void TMemoryStream::LoadFromStream(TStream& Source) {
  Source.SetPosition(0);
  const int64_t count = Source.Size();
  // The content is read into a temporary first, so a failing ReadBuffer leaves this stream
  // unchanged.
  TMemoryStream loaded;
  loaded.Reserve(count);
  if (count > 0)
    Source.ReadBuffer(loaded.FMemory.get(), count);
  loaded.FSize = count;
  FMemory = std::move(loaded.FMemory);
  FCapacity = loaded.FCapacity;
  FSize = count;
  if (FPosition > FSize)
    FPosition = FSize;
}

void TMemoryStream::SaveToStream(TStream& Dest) const {
  if (FSize > 0)
    Dest.WriteBuffer(FMemory.get(), FSize);
}

void TMemoryStream::LoadFromFile(const QString& FileName) {
  // Opened read-only; the destructor closes it with nothing to flush.
  TBufferedFileStream file(FileName, fmOpenRead, 32768);
  LoadFromStream(file);
}

void TMemoryStream::SaveToFile(const QString& FileName) const {
  RFileWriteFailure failure;
  if (TryWriteFileAtomically(FileName, QByteArrayView(FMemory.get(), FSize), failure))
    return;
  // CreateFailed selects EFCreateError with the system's reason; any other failure gives the plain
  // write error naming the file.
  if (failure.CreateFailed)
    throw EFCreateError(
        QStringLiteral("Cannot create file \"%1\". %2").arg(FileName, failure.Reason));
  throw EWriteError(WithFile("Stream write error", FileName));
}
