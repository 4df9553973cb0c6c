#pragma once
// The typed encodings that the buffered file stream and the memory stream share: every number,
// text and byte string is written and read the same way over a file and over memory.
//
// Numbers are little-endian. A "checked" read reads exactly the bytes it needs or raises the
// stream's read error; a "plain" read takes what is there and leaves the rest of the value 0.
// Counts read from a stream are compared with the bytes left before anything is allocated, so a
// corrupt count cannot ask for gigabytes.

#include "Errors.h"
#include "Streams.h"
#include "ccBinary.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtEndian>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

template <class TBase> class TTypedStream : public TBase {
public:
  using TBase::TBase;

  // ---- numbers and flags ----

  // 1 for true, 0 for false; any byte but 0 reads as true.
  void WriteBoolean(bool Value) { WriteByte(Value ? 1 : 0); }
  bool ReadBoolean() { return ReadByte() != 0; }
  void WriteByte(uint8_t Value) { WriteChecked(&Value, 1); }
  uint8_t ReadByte() {
    uint8_t value;
    ReadChecked(&value, 1);
    return value;
  }
  void WriteShortInt(int8_t Value) { WriteLE(Value); }
  int8_t ReadShortInt() { return ReadPlainLE<int8_t>(); }
  void WriteSmallInt(int16_t Value) { WriteLE(Value); }
  int16_t ReadSmallInt() { return ReadPlainLE<int16_t>(); }
  void WriteWord(uint16_t Value) { WriteLE(Value); }
  uint16_t ReadWord() { return ReadLE<uint16_t>(); }
  void WriteCardinal(uint32_t Value) { WriteLE(Value); }
  uint32_t ReadCardinal() { return ReadLE<uint32_t>(); }
  void WriteInteger(int32_t Value) { WriteLE(Value); }
  int32_t ReadInteger() { return ReadLE<int32_t>(); }
  void WriteInt64(int64_t Value) { WriteLE(Value); }
  int64_t ReadInt64() { return ReadLE<int64_t>(); }
  void WriteUInt64(uint64_t Value) { WriteLE(Value); }
  uint64_t ReadUInt64() { return ReadLE<uint64_t>(); }
  void WriteSingle(float Value) { WriteLE(std::bit_cast<uint32_t>(Value)); }
  float ReadSingle() { return std::bit_cast<float>(ReadPlainLE<uint32_t>()); }
  void WriteDouble(double Value) { WriteLE(std::bit_cast<uint64_t>(Value)); }
  double ReadDouble() { return std::bit_cast<double>(ReadPlainLE<uint64_t>()); }
  // A date-time: days since 30 December 1899 plus the fraction of the day.
  void WriteDate(double Value) { WriteLE(std::bit_cast<uint64_t>(Value)); }
  double ReadDate() { return std::bit_cast<double>(ReadLE<uint64_t>()); }

  // Big-endian reads, for foreign formats.
  uint16_t RevReadWord() { return SwapWord(ReadLE<uint16_t>()); }
  uint32_t RevReadCardinal() { return SwapCardinal(ReadLE<uint32_t>()); }
  int32_t RevReadInteger() { return SwapInteger(ReadLE<int32_t>()); }

  // ---- text (UTF-8 in the stream) ----

  // A signed 32-bit count of the UTF-8 bytes, then the bytes.
  void WriteString(const QString& Value) {
    const qsizetype n = Value.size();
    if (IsShortAscii(Value)) { // its UTF-8 form is its characters, byte for byte
      char stack[4 + ShortText];
      char* out = this->WriteInPlace(4 + n);
      char* bytes = out != nullptr ? out : stack;
      qToLittleEndian<int32_t>(static_cast<int32_t>(n), bytes);
      const QChar* chars = Value.constData();
      for (qsizetype i = 0; i < n; ++i)
        bytes[4 + i] = static_cast<char>(chars[i].unicode());
      if (out == nullptr)
        WriteChecked(stack, 4 + n);
      return;
    }
    const QByteArray bytes = Value.toUtf8();
    WriteInteger(RangeCast<int32_t>(bytes.size()));
    WriteChecked(bytes.constData(), bytes.size());
  }
  // The counterpart of WriteString. A negative count, or one beyond the end, is a read error.
  QString ReadString() {
    const int32_t count = ReadInteger();
    if (count == 0)
      return QString();
    if (count < 0 || count > Left())
      this->RaiseReadError();
    if (const char* bytes = this->ReadInPlace(count))
      return QString::fromUtf8(bytes, count);
    return QString::fromUtf8(ReadExactly(count));
  }
  // The UTF-8 bytes without a count; an empty text writes nothing.
  void WriteChars(const QString& Value) { PushData(Value.toUtf8()); }
  // Exactly Count bytes decoded from UTF-8; Count <= 0 reads nothing.
  QString ReadChars(int Count) {
    return Count <= 0 ? QString() : QString::fromUtf8(ReadExactly(Count));
  }
  // The list's whole text, every line followed by CR LF, as one counted text.
  void WriteStrings(const QStringList& List) {
    QString text;
    for (const QString& line : List)
      text += line + QStringLiteral("\r\n");
    WriteString(text);
  }
  // Replaces List's content with the lines of one counted text (split at CR LF, CR or LF; a
  // line break at the very end starts no further line).
  void ReadStrings(QStringList& List) { List = SplitLines(ReadString()); }
  QStringList ReadStrings() { return SplitLines(ReadString()); }

  // ---- 8-bit strings and bytes ----

  // A signed 32-bit count, then the bytes as they are.
  void WriteStringA(const QByteArray& Value) {
    WriteInteger(RangeCast<int32_t>(Value.size()));
    WriteChecked(Value.constData(), Value.size());
  }
  // The counterpart of WriteStringA. A count beyond the bytes left (a negative one included) is
  // an assertion failure, raised before anything is allocated.
  QByteArray ReadStringA() {
    const int32_t count = ReadInteger();
    // Compared as unsigned: a negative count is as wrong as one beyond the end. The wording,
    // misspelling included, is the documented message: keep it as it is.
    Assert(static_cast<uint32_t>(count) <= static_cast<uint64_t>(Left()),
           QStringLiteral("TReadCachedStream: String lenght > string size!"));
    return ReadUpTo(count);
  }
  // Exactly Count bytes; Count = 0 raises "Count is zero!".
  QByteArray ReadCharsA(int Count) {
    if (Count == 0)
      throw Exception(QStringLiteral("Count is zero!"));
    if (Count < 0)
      this->RaiseReadError();
    return ReadExactly(Count);
  }
  // The bytes without a count.
  void PushData(const QByteArray& Bytes) { WriteChecked(Bytes.constData(), Bytes.size()); }
  void PushData(const void* Buffer, int64_t Count) { WriteChecked(Buffer, Count); }
  // An unsigned 32-bit count, then the bytes.
  void WriteByteChunk(const QByteArray& Bytes) {
    WriteCardinal(RangeCast<uint32_t>(Bytes.size()));
    PushData(Bytes);
  }
  QByteArray ReadByteChunk() { return ReadExactly(ReadCardinal()); }

  // ---- padding ----

  // Bytes zero bytes; nothing when Bytes <= 0.
  void WritePadding(int Bytes) {
    static constexpr char Zeros[256] = {};
    for (int64_t left = Bytes; left > 0;) {
      const int64_t n = std::min<int64_t>(left, sizeof Zeros);
      WriteChecked(Zeros, n);
      left -= n;
    }
  }
  // Skips Bytes bytes without looking at them (a read error when fewer are left).
  void ReadPadding(int Bytes) {
    if (Bytes <= 0)
      return;
    if (Bytes > Left())
      this->RaiseReadError();
    this->Seek(Bytes, soCurrent);
  }

  // ---- the whole stream ----

  // From the start, as many bytes as the stream holds (plain read).
  QByteArray AsString() {
    this->Seek(0, soBeginning);
    return ReadUpTo(this->Size());
  }
  // AsString decoded as Latin-1: every byte one character.
  QString AsStringU() { return QString::fromLatin1(AsString()); }
  // The stream's size in bytes, filled from the start by a plain read.
  QByteArray AsBytes() {
    this->Seek(0, soBeginning);
    QByteArray bytes(RangeCast<qsizetype>(this->Size()), '\0');
    this->Read(bytes.data(), bytes.size());
    return bytes;
  }

protected:
  // ASCII texts up to this length are written from the stack instead of a temporary UTF-8 copy.
  static constexpr int ShortText = 256;

  int64_t Left() const {
    const int64_t left = this->Size() - this->Position();
    return left > 0 ? left : 0;
  }
  void ReadChecked(void* Buffer, int64_t Count) {
    if (this->Read(Buffer, Count) != Count)
      this->RaiseReadError();
  }
  void WriteChecked(const void* Buffer, int64_t Count) {
    if (Count > 0 && this->Write(Buffer, Count) != Count)
      this->RaiseWriteError();
  }
  // Exactly Count bytes; a count beyond what is left fails before the allocation.
  QByteArray ReadExactly(int64_t Count) {
    if (Count <= 0)
      return QByteArray();
    if (Count > Left())
      this->RaiseReadError();
    QByteArray bytes(static_cast<qsizetype>(Count), Qt::Uninitialized);
    ReadChecked(bytes.data(), Count);
    return bytes;
  }
  // Up to Count bytes, shortened to what was there.
  QByteArray ReadUpTo(int64_t Count) {
    Count = std::min(Count, Left());
    if (Count <= 0)
      return QByteArray();
    QByteArray bytes(static_cast<qsizetype>(Count), Qt::Uninitialized);
    bytes.truncate(static_cast<qsizetype>(this->Read(bytes.data(), Count)));
    return bytes;
  }

private:
  template <typename T> void WriteLE(T Value) {
    const T value = qToLittleEndian(Value);
    WriteChecked(&value, sizeof value);
  }
  template <typename T> T ReadLE() {
    T value;
    ReadChecked(&value, sizeof value);
    return qFromLittleEndian(value);
  }
  // A plain read: bytes missing at the end of the stream stay 0.
  template <typename T> T ReadPlainLE() {
    unsigned char bytes[sizeof(T)] = {};
    this->Read(bytes, sizeof bytes);
    return qFromLittleEndian<T>(bytes);
  }
  static bool IsShortAscii(const QString& Value) {
    const qsizetype n = Value.size();
    if (n > ShortText)
      return false;
    const QChar* chars = Value.constData();
    char16_t any = 0;
    for (qsizetype i = 0; i < n; ++i)
      any |= chars[i].unicode();
    return any < 0x80;
  }
  static QStringList SplitLines(const QString& Text) {
    QStringList lines;
    qsizetype start = 0;
    const qsizetype n = Text.size();
    for (qsizetype i = 0; i < n; ++i) {
      const QChar c = Text[i];
      if (c != u'\r' && c != u'\n')
        continue;
      lines.append(Text.mid(start, i - start));
      if (c == u'\r' && i + 1 < n && Text[i + 1] == u'\n')
        ++i;
      start = i + 1;
    }
    if (start < n)
      lines.append(Text.mid(start));
    return lines;
  }
};
