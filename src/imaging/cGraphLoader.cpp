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
#include <QImageReader>

#include <algorithm>
#include <cstdlib>
#include <cstring>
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

// A reader with the loader's common settings: the memory limit, and no EXIF rotation (the
// pixels as stored, as every other decoder of the system gives them).
void PrepareReader(QImageReader& Reader) {
  Reader.setAllocationLimit(DecoderAllocationLimitMB());
  Reader.setAutoTransform(false);
}

QImage ReadOrRaise(QImageReader& Reader) {
  QImage image;
  if (!Reader.read(&image) || image.isNull())
    throw EInvalidGraphic(Reader.errorString());
  return image;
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
    PrepareReader(reader);
    // The header's size is checked before decoding, so an image outside the window is never
    // allocated; the decoded size is checked again below.
    const QSize header = reader.size();
    if (header.isValid() && !InSizeWindow(header))
      return nullptr;
    image = ReadOrRaise(reader);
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
  PrepareReader(reader);
  return ReadOrRaise(reader);
}

void LogCaughtError(const std::exception& Error, const QString& FileName) {
  QString text;
  if (const auto* ours = dynamic_cast<const Exception*>(&Error))
    text = ours->Describe();
  else if (dynamic_cast<const std::bad_alloc*>(&Error))
    text = QStringLiteral("EOutOfMemory: Out of memory");
  else
    text = QStringLiteral("Exception: ") + QString::fromLocal8Bit(Error.what());
  AppLog(lvErrors, text + QStringLiteral(" - ") + FileName);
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
    PrepareReader(reader);
    const QSize header = reader.size();
    if (header.isValid()) {
      const int d = ScaleDivisor(Scale);
      const QSize scaled((header.width() + d - 1) / d, (header.height() + d - 1) / d);
      if (!InSizeWindow(scaled))
        return nullptr;
      if (d != 1)
        reader.setScaledSize(scaled);
    }
    image = ReadOrRaise(reader);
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
    PrepareReader(reader);
    image = ReadOrRaise(reader);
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
