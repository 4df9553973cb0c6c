#include "cGraphLoader.h"

#include "Errors.h"
#include "Streams.h"
#include "cGraphLoaderRainDrop.h"
#include "cGraphLoaderWB1.h"
#include "cGraphUtilGray.h"
#include "cbLogHook.h"
#include "ccIO.h"
#include "cmIO.h"

#include <QBuffer>
#include <QFile>
#include <QImageReader>
#include <QtEndian>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <unistd.h>

namespace {

constexpr int SignatureBytes = 11;

const char PngSignature[8] = {'\x89', 'P', 'N', 'G', '\r', '\n', '\x1A', '\n'};
const char ShelterHeader[SignatureBytes] = {'\x07', '\0', '\0', '\0', 'S', 'h',
                                            'e',    'l',  't',  'e',  'r'};

const QString FastJpgMissing = QStringLiteral("FastJpg not available!");

bool InSizeWindow(int Width, int Height) {
  return Width >= 1 && Width <= MaxGraphicDimension && Height >= 1 && Height <= MaxGraphicDimension;
}

bool InSizeWindow(const QSize& Size) {
  return InSizeWindow(Size.width(), Size.height());
}

void RequireFile(const QString& FileName) {
  Assert(FileExistsNotify(FileName));
}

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
// which expands at most 1032 to 1. False when Head's header claims more than Bytes can hold.
bool PngFits(const QByteArray& Head, std::int64_t Bytes) {
  if (Head.size() < HeadBytes || Head.mid(12, 4) != "IHDR")
    return true; // the decoder refuses it; the allocation limit holds meanwhile
  const std::int64_t w = qFromBigEndian<quint32>(Head.constData() + 16);
  const std::int64_t h = qFromBigEndian<quint32>(Head.constData() + 20);
  const int depth = std::uint8_t(Head[24]);
  int channels = 1;
  switch (std::uint8_t(Head[25])) {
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
  const std::int64_t row = 1 + (w * channels * std::max(depth, 1) + 7) / 8;
  return h * row <= 1032 * Bytes + 1032 || h * w * 4 <= DecodeFloorBytes;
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

// Reads Reader's image (no EXIF rotation: the pixels as stored, as every other decoder of the
// system gives them), holding its decoder to what the data could hold. Bytes and Head: the size
// and the first bytes of that data. The size the header claims is checked before anything is
// decoded, so a small file that claims a huge image is refused at once; the decoder's own
// allocations are held to the same budget. EInvalidGraphic when either refuses.
QImage ReadBounded(QImageReader& Reader, std::int64_t Bytes, const QByteArray& Head) {
  Reader.setAutoTransform(false);
  const QSize claimed = Reader.size();
  const RDecodeBudget budget = DecoderBudget(Reader.format(), Head, Bytes);
  if (claimed.isValid() && !budget.Allows(claimed))
    throw EInvalidGraphic(QStringLiteral("An image of %1 x %2 pixels cannot come from %3 bytes "
                                         "of %4 data")
                              .arg(claimed.width())
                              .arg(claimed.height())
                              .arg(Bytes)
                              .arg(QString::fromLatin1(Reader.format().toUpper())));
  const TAllocationLimit limit(budget.LimitMB());
  return ReadOrRaise(Reader);
}

// The size and the first bytes of a file.
std::int64_t FileHead(const QString& FileName, QByteArray& Head) {
  QFile file(FileName);
  if (!file.open(QIODevice::ReadOnly))
    return 0;
  Head = file.read(HeadBytes);
  return file.size();
}

QImage ReadFileBounded(QImageReader& Reader, const QString& FileName) {
  QByteArray head;
  const std::int64_t bytes = FileHead(FileName, head);
  return ReadBounded(Reader, bytes, head);
}

// A new bitmap holding Image, or nullptr with a log line when the conversion fails.
std::unique_ptr<TBitmap> ToBitmap(const QImage& Image, const QString& FileName,
                                  bool Force24Bit = false) {
  try {
    auto bitmap = std::make_unique<TBitmap>();
    if (Force24Bit && Image.format() != QImage::Format_BGR888)
      bitmap->AssignQImage(Image.convertToFormat(QImage::Format_BGR888));
    else
      bitmap->AssignQImage(Image);
    return bitmap;
  } catch (const std::exception& e) {
    LogCaughtError(e, FileName);
    return nullptr;
  }
}

// The forced-format paths (PNG, GIF): decode, size window, bitmap.
std::unique_ptr<TBitmap> LoadForced(const QString& FileName, const char* Format, int* FrameCount) {
  RequireFile(FileName);
  QImage image;
  int frames = 0;
  try {
    QImageReader reader(FileName, Format);
    reader.setAutoDetectImageFormat(false);
    // The header's size is checked before decoding, so an image outside the window is never
    // allocated; the decoded size is checked again below.
    const QSize header = reader.size();
    if (header.isValid() && !InSizeWindow(header))
      return nullptr;
    image = ReadFileBounded(reader, FileName);
    if (FrameCount)
      frames = std::max(reader.imageCount(), 1);
  } catch (const std::exception& e) {
    LogCaughtError(e, FileName);
    return nullptr;
  }
  if (!InSizeWindow(image.size()))
    return nullptr;
  std::unique_ptr<TBitmap> bitmap = ToBitmap(image, FileName);
  if (bitmap && FrameCount)
    *FrameCount = frames;
  return bitmap;
}

int ScaleDivisor(TJPEGScale Scale) {
  switch (Scale) {
  case jsHalf:
    return 2;
  case jsQuarter:
    return 4;
  case jsEighth:
    return 8;
  case jsFullSize:
    break;
  }
  return 1;
}

// The bitmap's pixel bytes are its gray levels: a gray palette of 256 entries whose entry i is
// level i or one off (the identity ramp of decoded gray images, or the ramp of ConvertToGray8).
// A gray palette in any other order, or a short one (a 1-bit image has indexes 0 and 1 for black
// and white), would hand the correlation engine indexes instead of brightness.
bool PixelBytesAreGrayLevels(const TBitmap& Bitmap) {
  if (Bitmap.PixelFormat() != pf8bit || Bitmap.Palette().Count() != TPalette::MaxEntries)
    return false;
  const std::vector<TPaletteEntry>& entries = Bitmap.Palette().Entries();
  for (int i = 0; i < TPalette::MaxEntries; ++i)
    if (std::abs(int(entries[std::size_t(i)].peRed) - i) > 1)
      return false;
  return true;
}

void MakeGray(TBitmap& Bitmap) {
  if (!IsGrayscaleBitmap(Bitmap) || !PixelBytesAreGrayLevels(Bitmap))
    ConvertToGray8(Bitmap);
}

} // namespace

// ---- shared helpers ------------------------------------------------------------------------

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

void LogCaughtError(const std::exception& Error, const QString& FileName) {
  QString text;
  if (const auto* ours = dynamic_cast<const Exception*>(&Error))
    text = ours->Describe();
  else if (dynamic_cast<const std::bad_alloc*>(&Error))
    text = QStringLiteral("EOutOfMemory: Out of memory");
  else
    text = QStringLiteral("Exception: ") + QString::fromLocal8Bit(Error.what());
  // A stream's error names its file already.
  const QString tail = QStringLiteral(" - ") + FileName;
  if (!text.endsWith(tail))
    text += tail;
  AppLog(lvErrors, text);
}

// ---- detection -----------------------------------------------------------------------------

int DetectGraphFormat(const QString& FileName) {
  if (IsJpeg2000Ext(FileName))
    return gfJpeg2000;
  if (IsWb1Ext(FileName))
    return gfWb1;
  RequireFile(FileName);

  // Bytes past the end of a short file stay zero: no signature ends in a zero byte, so a short
  // file can never complete one by chance.
  char head[SignatureBytes] = {};
  try {
    TBufferedFileStream file(FileName, fmOpenRead, SignatureBytes);
    file.Read(head, SignatureBytes);
  } catch (const std::exception& e) {
    LogCaughtError(e, FileName);
    return gfError;
  }
  if (head[0] == 'B' && head[1] == 'M')
    return gfBmp;
  if (std::memcmp(head, PngSignature, sizeof PngSignature) == 0)
    return gfPng;
  if (head[0] == 'G' && head[1] == 'I' && head[2] == 'F')
    return gfGif;
  if (head[0] == '\xFF' && head[1] == '\xD8')
    return gfJpeg;
  if (std::memcmp(head, ShelterHeader, sizeof ShelterHeader) == 0)
    return gfShelter;
  return gfUnknown;
}

// ---- dispatch ------------------------------------------------------------------------------

std::unique_ptr<TBitmap> LoadGraphic(const QString& FileName, bool Verbose, bool UseWic) {
  RequireFile(FileName);
  int code = gfError;
  try {
    code = DetectGraphFormat(FileName);
  } catch (const std::exception& e) {
    LogCaughtError(e, FileName);
    return nullptr;
  }

  if (IsJpegExt(FileName) && code == gfPng) {
    AppLog(lvWarnings, FileName + QStringLiteral("\r\n") +
                           QStringLiteral(" is a PNG file with invalid file extension (jpg). You "
                                          "can fix this by changing the extension from JPG to "
                                          "PNG."));
    return nullptr;
  }

  switch (code) {
  case gfBmp:
    return LoadBmp(FileName);
  case gfPng:
    return UseWic ? LoadWithWic(FileName) : LoadPng(FileName);
  case gfGif:
    return UseWic ? LoadWithWic(FileName) : LoadGif(FileName);
  case gfJpeg: {
    AppLog(lvWarnings, FastJpgMissing);
    std::unique_ptr<TBitmap> bitmap =
        UseWic ? LoadWithWic(FileName) : LoadJpeg(FileName, jsFullSize);
    if (bitmap && Verbose)
      AppLog(lvVerbose, FastJpgMissing);
    return bitmap;
  }
  case gfJpeg2000:
    throw Exception(QStringLiteral("Jpeg2000 not supported yet on Win 64 bit!"));
  case gfWb1:
    return LoadWb1(FileName);
  case gfShelter:
    return LoadShelter(FileName);
  default:
    return LoadWithWic(FileName);
  }
}

// ---- grayscale entries ---------------------------------------------------------------------

std::unique_ptr<TBitmap> LoadGraphicGray(const QString& FileName) {
  std::unique_ptr<TBitmap> bitmap = LoadGraphic(FileName, false, true);
  if (!bitmap)
    return nullptr;
  try {
    MakeGray(*bitmap);
  } catch (const std::exception& e) {
    LogCaughtError(e, FileName);
    return nullptr;
  }
  return bitmap;
}

void LoadGraphicGrayInto(const QString& FileName, TBitmap* Target) {
  Assert(Target != nullptr);
  std::unique_ptr<TBitmap> bitmap = LoadGraphic(FileName, false, true);
  if (!bitmap)
    throw EInvalidGraphic(QStringLiteral("Cannot load image: ") + FileName);
  MakeGray(*bitmap);
  Target->Swap(*bitmap);
}

// ---- decoder paths -------------------------------------------------------------------------

std::unique_ptr<TBitmap> LoadBmp(const QString& FileName) {
  RequireFile(FileName);
  auto bitmap = std::make_unique<TBitmap>();
  try {
    bitmap->LoadFromFile(FileName);
  } catch (const std::exception& e) {
    LogCaughtError(e, FileName);
    return nullptr;
  }
  if (bitmap->Width() <= 0 || bitmap->Height() <= 0)
    return nullptr;
  return bitmap;
}

std::unique_ptr<TBitmap> LoadPng(const QString& FileName) {
  return LoadForced(FileName, "png", nullptr);
}

std::unique_ptr<TBitmap> LoadGifFrames(const QString& FileName, int& FrameCount) {
  FrameCount = 0;
  return LoadForced(FileName, "gif", &FrameCount);
}

std::unique_ptr<TBitmap> LoadGif(const QString& FileName) {
  int frames = 0;
  return LoadGifFrames(FileName, frames);
}

std::unique_ptr<TBitmap> LoadJpeg(const QString& FileName, TJPEGScale Scale) {
  RequireFile(FileName);
  QImage image;
  try {
    QImageReader reader(FileName, "jpeg");
    reader.setAutoDetectImageFormat(false);
    const QSize header = reader.size();
    if (header.isValid()) {
      const int d = ScaleDivisor(Scale);
      const QSize scaled((header.width() + d - 1) / d, (header.height() + d - 1) / d);
      if (!InSizeWindow(scaled))
        return nullptr;
      if (d != 1)
        reader.setScaledSize(scaled);
    }
    image = ReadFileBounded(reader, FileName);
  } catch (const std::exception& e) {
    LogCaughtError(e, FileName);
    return nullptr;
  }
  if (!InSizeWindow(image.size()))
    return nullptr;
  return ToBitmap(image, FileName, true);
}

std::unique_ptr<TBitmap> LoadWithWic(const QString& FileName) {
  RequireFile(FileName);
  QImage image;
  try {
    // The extension is only a hint: a codec that does not recognise the content hands the file
    // to the one that does. (TGA has no signature of its own and is found by its extension.)
    QImageReader reader(FileName);
    image = ReadFileBounded(reader, FileName);
  } catch (const std::exception& e) {
    LogCaughtError(e, FileName);
    return nullptr;
  }
  return ToBitmap(image, FileName);
}

std::unique_ptr<TBitmap> LoadWb1(const QString& FileName) {
  RequireFile(FileName);
  QImage image;
  try {
    TWb1Obj wb1;
    wb1.LoadFromFile(FileName); // an unsigned file leaves the image empty: the window refuses it
    image = *wb1.InternalJPG;
  } catch (const std::exception& e) {
    LogCaughtError(e, FileName);
    return nullptr;
  }
  if (!InSizeWindow(image.size()))
    return nullptr;
  return ToBitmap(image, FileName);
}
