#include "cGraphCodec.h"

#include "Errors.h"
#include "Graphics.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QtEndian>

#include <algorithm>
#include <cstdint>
#include <limits>
#include <unistd.h>

namespace {

// ---- what a file may decode to ------------------------------------------------------------

QImage ReadOrRaise(QImageReader& Reader) {
  QImage image;
  if (!Reader.read(&image) || image.isNull())
    throw EInvalidGraphic(Reader.errorString());
  return image;
}

// Every file may decode to this much, however small it is.
constexpr std::int64_t DecodeFloorBytes = std::int64_t(32) << 20;
// Bytes per pixel of the largest image form a decoder hands over (64-bit RGBA).
constexpr std::int64_t MaxDecodedPixelBytes = 8;
// The bytes of the file that DecoderBudget looks at.
constexpr int HeadBytes = 33;

// The most pixels that Bytes bytes of the format could decode to: a pixel costs the format at
// least so many bits. JPEG: one bit per 8 x 8 block (its entropy coders code no block in less;
// arithmetic coding could, and is held to the same). GIF: a 12-bit LZW code stands for at most
// 4096 pixels. TGA: a run of 128 pixels in two bytes. Formats without compression: one bit per
// pixel. PNG is bounded by its header (see PngFits). Every other format, whose codecs are the
// platform's: the deflate limit (1032 to 1) at one bit per pixel.
std::int64_t MaxPixelsFrom(const QByteArray& Format, std::int64_t Bytes) {
  const QByteArray f = Format.toLower();
  std::int64_t perByte = 8 * 1032;
  if (f == "jpeg" || f == "jpg")
    perByte = 8 * 64;
  else if (f == "gif")
    perByte = 4096 * 8 / 12 + 1;
  else if (f == "tga")
    perByte = 64;
  else if (f == "bmp" || f == "dib" || f == "pbm" || f == "pgm" || f == "ppm" || f == "wbmp" ||
           f == "xbm" || f == "xpm")
    perByte = 8;
  return Bytes > std::numeric_limits<std::int64_t>::max() / perByte
             ? std::numeric_limits<std::int64_t>::max()
             : Bytes * perByte;
}

// A PNG's rows, each a filter byte and its pixels at the header's bit depth, come out of deflate,
// which expands at most 1032 to 1. False when the header's size, depth and colour type claim
// more than Bytes can hold.
bool PngFits(std::int64_t W, std::int64_t H, int Depth, int ColourType, std::int64_t Bytes) {
  int channels = 1;
  switch (ColourType) {
  case 2:
    channels = 3;
    break;
  case 4:
    channels = 2;
    break;
  case 6:
    channels = 4;
    break;
  default:
    break;
  }
  const std::int64_t row = 1 + (W * channels * std::max(Depth, 1) + 7) / 8;
  return H * row <= 1032 * Bytes + 1032 || H * W * 4 <= DecodeFloorBytes;
}

// The same from the first bytes of the file (Head).
bool PngFits(const QByteArray& Head, std::int64_t Bytes) {
  if (Head.size() < HeadBytes || Head.mid(12, 4) != "IHDR")
    return true; // the decoder refuses it; the allocation limit holds meanwhile
  return PngFits(qFromBigEndian<quint32>(Head.constData() + 16),
                 qFromBigEndian<quint32>(Head.constData() + 20), std::uint8_t(Head[24]),
                 std::uint8_t(Head[25]), Bytes);
}

// What a file of Bytes bytes in Format (Head: its first bytes) may decode to.
struct RDecodeBudget {
  std::int64_t MaxPixels = 0;
  bool PngHeaderFits = true;

  bool Allows(const QSize& Claimed) const {
    const std::int64_t pixels = std::int64_t(Claimed.width()) * Claimed.height();
    return PngHeaderFits && (pixels <= MaxPixels || pixels * 4 <= DecodeFloorBytes);
  }
  // The allocation limit of the decoder, in MiB.
  int LimitMB() const {
    std::int64_t bytes = DecodeFloorBytes;
    if (MaxPixels < std::numeric_limits<std::int64_t>::max() / MaxDecodedPixelBytes)
      bytes = std::max(bytes, MaxPixels * MaxDecodedPixelBytes);
    else
      bytes = std::numeric_limits<std::int64_t>::max();
    return int(std::min<std::int64_t>((bytes + (1 << 20) - 1) >> 20, DecoderAllocationLimitMB()));
  }
};

RDecodeBudget DecoderBudget(const QByteArray& Format, const QByteArray& Head, std::int64_t Bytes) {
  RDecodeBudget budget;
  budget.MaxPixels = MaxPixelsFrom(Format, Bytes);
  if (Format.toLower() == "png")
    budget.PngHeaderFits = PngFits(Head, Bytes);
  return budget;
}

// The platform's allocation limit is one for the process: set for one read, then put back.
class TAllocationLimit {
public:
  explicit TAllocationLimit(int LimitMB) : FSaved(QImageReader::allocationLimit()) {
    QImageReader::setAllocationLimit(LimitMB);
  }
  ~TAllocationLimit() { QImageReader::setAllocationLimit(FSaved); }
  TAllocationLimit(const TAllocationLimit&) = delete;
  TAllocationLimit& operator=(const TAllocationLimit&) = delete;

private:
  int FSaved;
};

// The size and the first bytes of a file.
std::int64_t FileHead(const QString& FileName, QByteArray& Head) {
  QFile file(FileName);
  if (!file.open(QIODevice::ReadOnly))
    return 0;
  Head = file.read(HeadBytes);
  return file.size();
}

// Reads Reader's image (no EXIF rotation: the pixels as stored, as every other decoder of the
// system gives them), holding its decoder to what the data could hold. Bytes and Head: the size
// and the first bytes of that data. The size the header claims is checked before anything is
// decoded, so a small file that claims a huge image is refused at once; the decoder's own
// allocations are held to the same budget. EInvalidGraphic when either refuses.
[[noreturn]] void RefuseClaim(const QSize& Claimed, std::int64_t Bytes, const QByteArray& Format) {
  throw EInvalidGraphic(QStringLiteral("An image of %1 x %2 pixels cannot come from %3 bytes "
                                       "of %4 data")
                            .arg(Claimed.width())
                            .arg(Claimed.height())
                            .arg(Bytes)
                            .arg(QString::fromLatin1(Format.toUpper())));
}

QImage ReadBounded(QImageReader& Reader, std::int64_t Bytes, const QByteArray& Head) {
  Reader.setAutoTransform(false);
  const QSize claimed = Reader.size();
  const RDecodeBudget budget = DecoderBudget(Reader.format(), Head, Bytes);
  if (claimed.isValid() && !budget.Allows(claimed))
    RefuseClaim(claimed, Bytes, Reader.format());
  const TAllocationLimit limit(budget.LimitMB());
  return ReadOrRaise(Reader);
}

} // namespace

int DecoderAllocationLimitMB() {
  static const int limit = [] {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    std::int64_t bytes = TBitmap::MaxBufferBytes;
    if (pages > 0 && pageSize > 0)
      bytes = std::min<std::int64_t>(bytes, std::int64_t(pages) * pageSize / 4);
    return int(std::max<std::int64_t>(bytes >> 20, 1));
  }();
  return limit;
}

QImage DecodeImageBytes(const QByteArray& Data, const QByteArray& Format) {
  QBuffer buffer;
  buffer.setData(Data);
  buffer.open(QIODevice::ReadOnly);
  QImageReader reader(&buffer, Format);
  if (Format.isEmpty())
    reader.setDecideFormatFromContent(true);
  else
    reader.setAutoDetectImageFormat(false);
  return ReadBounded(reader, Data.size(), Data.left(HeadBytes));
}

QImage ReadImageFileBounded(QImageReader& Reader, const QString& FileName) {
  QByteArray head;
  const std::int64_t bytes = FileHead(FileName, head);
  return ReadBounded(Reader, bytes, head);
}

int CheckClaimedImage(const QByteArray& Format, int Width, int Height, std::int64_t Bytes,
                      int PngDepth, int PngColourType) {
  RDecodeBudget budget;
  budget.MaxPixels = MaxPixelsFrom(Format, Bytes);
  if (Format == "png")
    budget.PngHeaderFits = PngFits(Width, Height, PngDepth, PngColourType, Bytes);
  const QSize claimed(Width, Height);
  if (Width < 0 || Height < 0 || !budget.Allows(claimed))
    RefuseClaim(claimed, Bytes, Format);
  return budget.LimitMB();
}

QByteArray EncodePngWithPlugins(const TBitmap& Bitmap) {
  QByteArray bytes;
  QBuffer buffer(&bytes);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, "png");
  if (!writer.write(Bitmap.ToQImage()))
    throw EWriteError(writer.errorString());
  return bytes;
}
