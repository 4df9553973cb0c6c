// The typed binary streams: a sequence of typed reads, chosen by the input's own bytes, over
// the input in memory and in a file.
#include "FuzzTarget.h"

#include "Errors.h"
#include "ccStreamBuff2.h"
#include "ccStreamMem.h"

namespace {

template <class S> void ReadCommon(S& Stream, int Op) {
  switch (Op) {
  case 0:
    Stream.ReadString();
    break;
  case 1:
    Stream.ReadStringA();
    break;
  case 2:
    Stream.ReadByteChunk();
    break;
  case 3:
    Stream.ReadStrings();
    break;
  case 4:
    Stream.ReadCharsA(Stream.ReadByte());
    break;
  case 5:
    Stream.ReadPadding(Stream.ReadByte());
    break;
  case 6:
    Stream.ReadDouble();
    Stream.ReadDate();
    break;
  case 7:
    Stream.ReadInt64();
    break;
  default:
    Stream.ReadStringA(Stream.ReadByte());
    break;
  }
}

} // namespace

TARN_FUZZ_TARGET(streams) {
  {
    TVexaMemStream memory;
    memory.PushData(reinterpret_cast<const char*>(Data), std::int64_t(Size));
    memory.SetPosition(0);
    try {
      while (memory.Remaining() > 0) {
        const int op = memory.ReadByte();
        // Only that a read stays within the input matters here, not what it found.
        if (op % 12 == 10)
          (void)memory.ReadCheckPoint();
        else if (op % 12 == 11)
          (void)memory.ReadMagicNo(QByteArrayLiteral("MAGIC"));
        else
          ReadCommon(memory, op % 12);
      }
    } catch (const Exception&) {
    }
  }
  const QString file = FuzzInputFile(QStringLiteral("input.bin"), Data, Size);
  TVexaBuffStream2 stream(file, fmOpenRead);
  try {
    std::uint16_t version = 0;
    (void)stream.ReadHeaderVersion(QByteArrayLiteral("Fuzz"), version); // as above
    while (stream.Remaining() > 0) {
      const int op = stream.ReadByte();
      switch (op % 14) {
      case 10:
        stream.ReadCheckPointE(QByteArrayLiteral("Fuzz"));
        break;
      case 11:
        stream.MagicNo = QByteArrayLiteral("MAGIC");
        (void)stream.ReadMagicVer();
        break;
      case 12:
        (void)stream.ReadHeader(QByteArrayLiteral("Fuzz"), 1);
        break;
      case 13:
        stream.ReadPaddingDef();
        break;
      default:
        ReadCommon(stream, op % 14);
      }
    }
  } catch (const Exception&) {
  }
}
