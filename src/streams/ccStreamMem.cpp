/*
 * Implements the memory stream's copy constructors and its file markers. A checkpoint is the tag
 * written by WriteStringA and read back by the base ReadStringA, which carries no length. A magic
 * number is raw bytes with no count. The fixed-length ReadStringA checks the end of the stream
 * before it reads.
 */
#include "ccStreamMem.h"

namespace {

const QByteArray CheckPointTag = QByteArrayLiteral("<*>Checkpoint<*>");

} // namespace

std::unique_ptr<TVexaMemStream> TVexaMemStream::CreateFromStream(TStream* Stream) {
  Assert(Stream != nullptr);
  auto result = std::make_unique<TVexaMemStream>();
  // An empty Stream is not copied at all, and the result is an empty stream standing at 0.
  if (Stream->Size() > 0)
    result->CopyFrom(*Stream, Stream->Size(), CopyBufferSize);
  result->SetPosition(0);
  return result;
}

std::unique_ptr<TVexaMemStream> TVexaMemStream::CreateFromStreamPos(TStream* Stream) {
  Assert(Stream != nullptr);
  const int64_t position = Stream->Position();
  const int64_t count = Stream->Remaining();
  Assert(count > 0, QStringLiteral("TVexaMemStream - Nothing to copy!"));
  auto result = std::make_unique<TVexaMemStream>();
  result->CopyFrom(*Stream, count, CopyBufferSize);
  // The copy reads Stream forward, so Stream's position is put back and the caller can go on
  // reading from where it was.
  Stream->SetPosition(position);
  result->SetPosition(0);
  return result;
}

void TVexaMemStream::WriteCheckPoint() {
  WriteStringA(CheckPointTag);
}

bool TVexaMemStream::ReadCheckPoint() {
  return ReadStringA() == CheckPointTag;
}

void TVexaMemStream::WriteLF() {
  WriteChar('\n');
}

bool TVexaMemStream::ReadLF() {
  return ReadChar() == '\n';
}

void TVexaMemStream::WriteMagicNo(const QByteArray& Value) {
  Assert(!Value.isEmpty(), QStringLiteral("Magic number is empty!"));
  PushData(Value);
}

QByteArray TVexaMemStream::ReadStringA(int Len) {
  Assert(Len >= 0,
         QStringLiteral("TVexaMemStream.ReadStringA-String size is: ") + QString::number(Len));
  // This is checked before ReadUpTo, which would otherwise return fewer bytes without complaint.
  // For example, Len 10 with 4 bytes left raises instead of returning 4 bytes.
  if (Position() + Len > Size())
    throw Exception(QStringLiteral("TVexaMemStream-Invalid string size: ") + QString::number(Len));
  return ReadUpTo(Len);
}

void TVexaMemStream::WriteChars(const QByteArray& Value) {
  Assert(!Value.isEmpty(), QStringLiteral("TVexaMemStream.WriteChars - The string is empty"));
  PushData(Value);
}
