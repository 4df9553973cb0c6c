#include "cGraphLoader.h"

#include "cGraphAlpha.h"

#include "Errors.h"
#include "Streams.h"
#include "cGraphGrayDecode.h"
#include "cGraphLoaderRainDrop.h"
#include "cGraphLoaderWB1.h"
#include "cGraphQtModule.h"
#include "cGraphUtilGray.h"
#include "cbLogHook.h"
#include "ccIO.h"
#include "cmIO.h"

#include <QFileInfo>
#include <QImageReader>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <limits>
#include <new>
#include <utility>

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

// What ReadGraphicGray collects while the notifying paths run on its thread: their first error
// and their warnings, in place of the message box and the log lines.
struct RLoadReport {
  QString Reason; // "ClassName: message" of an error, or the refusal's own words
  QString Detail; // the message alone
  QStringList Notes;

  void Keep(const QString& AReason, const QString& ADetail) {
    if (Reason.isEmpty()) {
      Reason = AReason;
      Detail = ADetail;
    }
  }
};
thread_local RLoadReport* Report = nullptr;

void RequireFile(const QString& FileName) {
  if (Report) {
    const QFileInfo info(FileName);
    if (!info.isFile())
      throw EImageLoadError(FileName, FileName.isEmpty()
                                          ? QStringLiteral("no file name given")
                                          : QStringLiteral("the file does not exist"));
    if (info.size() == 0)
      throw EImageLoadError(FileName, QStringLiteral("the file is empty"));
    return;
  }
  Assert(FileExistsNotify(FileName));
}

// A warning of the loader: logged, or noted for ReadGraphicGray.
void Warn(const QString& Text) {
  if (Report)
    Report->Notes.append(Text);
  else
    AppLog(lvWarnings, Text);
}

// A refusal the notifying path answers with no bitmap alone, without a log line.
void Refuse(const QString& Reason) {
  if (Report)
    Report->Keep(Reason, Reason);
}

QString OutsideSizeWindow(int Width, int Height) {
  return QStringLiteral("the image is %1 x %2 pixels; each side must be 1 to %3")
      .arg(Width)
      .arg(Height)
      .arg(MaxGraphicDimension);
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
    if (header.isValid() && !InSizeWindow(header)) {
      Refuse(OutsideSizeWindow(header.width(), header.height()));
      return nullptr;
    }
    image = ReadImageFileBounded(reader, FileName);
    if (FrameCount)
      frames = std::max(reader.imageCount(), 1);
  } catch (const std::exception& e) {
    LogCaughtError(e, FileName);
    return nullptr;
  }
  if (!InSizeWindow(image.size())) {
    Refuse(OutsideSizeWindow(image.width(), image.height()));
    return nullptr;
  }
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

void LogCaughtError(const std::exception& Error, const QString& FileName) {
  QString className = QStringLiteral("Exception");
  QString message;
  if (const auto* ours = dynamic_cast<const Exception*>(&Error)) {
    className = ours->ClassName();
    message = ours->Message();
  } else if (dynamic_cast<const std::bad_alloc*>(&Error)) {
    className = QStringLiteral("EOutOfMemory");
    message = QStringLiteral("Out of memory");
  } else {
    message = QString::fromLocal8Bit(Error.what());
  }
  QString text = className + QStringLiteral(": ") + message;
  // A stream's error names its file already.
  const QString tail = QStringLiteral(" - ") + FileName;
  if (Report) {
    if (text.endsWith(tail)) {
      text.chop(tail.size());
      message.chop(tail.size());
    }
    Report->Keep(text, message);
    return;
  }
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

namespace {

// The format code of FileName (which exists); false, after logging why, when it cannot be read.
bool DetectOrLog(const QString& FileName, int& Code) {
  try {
    Code = DetectGraphFormat(FileName);
    return true;
  } catch (const std::exception& e) {
    LogCaughtError(e, FileName);
    return false;
  }
}

// LoadGraphic once the format code is known.
std::unique_ptr<TBitmap> LoadGraphicOfFormat(const QString& FileName, int Code, bool Verbose,
                                             bool UseWic) {
  if (IsJpegExt(FileName) && Code == gfPng) {
    Warn(FileName + QStringLiteral("\r\n") +
         QStringLiteral(" is a PNG file with invalid file extension (jpg). You can fix this by "
                        "changing the extension from JPG to PNG."));
    Refuse(QStringLiteral("a PNG file named as a JPEG file (.jpg): rename it to .png"));
    return nullptr;
  }

  switch (Code) {
  case gfBmp:
    return LoadBmp(FileName);
  case gfPng:
    return UseWic ? LoadWithWic(FileName) : LoadPng(FileName);
  case gfGif:
    return UseWic ? LoadWithWic(FileName) : LoadGif(FileName);
  case gfJpeg: {
    Warn(FastJpgMissing);
    std::unique_ptr<TBitmap> bitmap =
        UseWic ? LoadWithWic(FileName) : LoadJpeg(FileName, jsFullSize);
    if (bitmap && Verbose && !Report)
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

} // namespace

std::unique_ptr<TBitmap> LoadGraphic(const QString& FileName, bool Verbose, bool UseWic) {
  RequireFile(FileName);
  int code = gfError;
  if (!DetectOrLog(FileName, code))
    return nullptr;
  return LoadGraphicOfFormat(FileName, code, Verbose, UseWic);
}

// Importing any image into a Shelter file is a matter of the dispatcher above, not of the Shelter
// reader, which decodes through the codec primitives alone.
bool TRainShelter::ImportImage(const QString& AFileName) {
  ClearImage();
  FileName = AFileName;
  OrigImage = LoadGraphic(AFileName, true, true);
  return OrigImage != nullptr;
}

// ---- grayscale entries ---------------------------------------------------------------------

namespace {

// A BMP, PNG or JPEG file (Code) as the gray entries read it: PNG and JPEG files straight into
// their gray bitmaps (the same bytes the general decoder and MakeGray give). The result is for
// MakeGray.
std::unique_ptr<TBitmap> LoadOwnFormat(const QString& FileName, int Code) {
  if (Code == gfBmp)
    return LoadBmp(FileName);
  if (Code == gfJpeg)
    Warn(FastJpgMissing);
  try {
    QStringList warnings;
    std::unique_ptr<TBitmap> bitmap = DecodeGrayFile(FileName, Code, &warnings);
    for (const QString& w : warnings)
      Warn(w);
    return bitmap;
  } catch (const std::exception& e) {
    LogCaughtError(e, FileName);
    return nullptr;
  }
}

// Whether the gray entries read a file of this format code themselves.
bool IsOwnFormat(const QString& FileName, int Code) {
  return Code == gfBmp || Code == gfJpeg || (Code == gfPng && !IsJpegExt(FileName));
}

// LoadGraphic(FileName, false, true) for the gray entries: BMP, PNG and JPEG through
// LoadOwnFormat, every other file as LoadGraphic reads it (the format detected once). The result is
// for MakeGray.
std::unique_ptr<TBitmap> LoadForGray(const QString& FileName) {
  RequireFile(FileName);
  int code = gfError;
  if (!DetectOrLog(FileName, code))
    return nullptr;
  if (!IsOwnFormat(FileName, code))
    return LoadGraphicOfFormat(FileName, code, false, true);
  return LoadOwnFormat(FileName, code);
}

// ReadGraphicGray with Load in place of LoadForGray.
std::unique_ptr<TBitmap> ReadReported(const QString& FileName, QStringList* Notes,
                                      const std::function<std::unique_ptr<TBitmap>()>& Load) {
  RLoadReport report;
  RLoadReport* const outer = std::exchange(Report, &report);
  std::unique_ptr<TBitmap> bitmap;
  QString failure, detail;
  try {
    bitmap = Load();
    if (bitmap)
      MakeGray(*bitmap);
  } catch (const EImageLoadError&) {
    Report = outer;
    throw;
  } catch (const Exception& e) {
    failure = e.Describe(); // what a Shelter file or a JPEG-2000 name raise
    detail = e.Message();
  } catch (const std::bad_alloc&) {
    failure = QStringLiteral("EOutOfMemory: Out of memory");
    detail = QStringLiteral("Out of memory");
  } catch (const std::exception& e) {
    detail = QString::fromLocal8Bit(e.what());
    failure = QStringLiteral("Exception: ") + detail;
  }
  Report = outer;
  if (Notes)
    Notes->append(report.Notes);
  if (!failure.isEmpty())
    throw EImageLoadError(FileName, failure, detail);
  if (!bitmap) {
    if (report.Reason.isEmpty())
      throw EImageLoadError(FileName, QStringLiteral("no decoder takes it"));
    throw EImageLoadError(FileName, report.Reason, report.Detail);
  }
  return bitmap;
}

// Qt's readers and writer in this process, once UseImagePluginsInProcess has set them.
using TGrayFileReader = std::unique_ptr<TBitmap> (*)(const QString&, QStringList*);
using TPngEncoder = QByteArray (*)(const TBitmap&);
std::atomic<TGrayFileReader> PluginReader{nullptr};
std::atomic<TPngEncoder> PluginPngEncoder{nullptr};

} // namespace

std::unique_ptr<TBitmap> LoadGraphicGray(const QString& FileName) {
  std::unique_ptr<TBitmap> bitmap = LoadForGray(FileName);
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
  std::unique_ptr<TBitmap> bitmap = LoadForGray(FileName);
  if (!bitmap)
    throw EInvalidGraphic(QStringLiteral("Cannot load image: ") + FileName);
  MakeGray(*bitmap);
  Target->Swap(*bitmap);
}

EImageLoadError::EImageLoadError(const QString& AFileName, const QString& AReason,
                                 const QString& ADetail)
    : EInvalidGraphic(QStringLiteral("Cannot load image '%1': %2").arg(AFileName, AReason)),
      FFileName(AFileName), FReason(AReason), FDetail(ADetail.isEmpty() ? AReason : ADetail) {}

QString CannotLoadImageText(const QString& FileName, const QString& Detail) {
  return QStringLiteral("Cannot load image: ") + FileName + QStringLiteral("\r\n") + Detail;
}

std::unique_ptr<TBitmap> ReadGraphicGrayWithPlugins(const QString& FileName, QStringList* Notes) {
  return ReadReported(FileName, Notes, [&] { return LoadForGray(FileName); });
}

std::unique_ptr<TBitmap> ReadGraphicGray(const QString& FileName, QStringList* Notes) {
  int code = gfUnknown;
  if (!IsJpeg2000Ext(FileName) && !IsWb1Ext(FileName)) {
    RLoadReport report;
    RLoadReport* const outer = std::exchange(Report, &report);
    try {
      RequireFile(FileName);
      code = DetectGraphFormat(FileName); // an unreadable file: gfError, read again below
    } catch (...) {
      Report = outer;
      throw;
    }
    Report = outer;
  }
  if (IsOwnFormat(FileName, code))
    return ReadReported(FileName, Notes, [&] { return LoadOwnFormat(FileName, code); });
  if (const TGrayFileReader reader = PluginReader.load())
    return reader(FileName, Notes);
  return ReadGraphicGrayThroughModule(FileName, Notes);
}

TGrayImageReader::~TGrayImageReader() = default;

int TGrayImageReader::Width() const {
  return FDecoder->Width();
}

int TGrayImageReader::Height() const {
  return FDecoder->Height();
}

std::unique_ptr<TGrayImageReader> TGrayImageReader::Open(const QString& FileName) {
  if (IsJpeg2000Ext(FileName) || IsWb1Ext(FileName))
    return nullptr;
  std::unique_ptr<TGrayImageReader> reader(new TGrayImageReader);
  reader->FFileName = FileName;
  RLoadReport report;
  RLoadReport* const outer = std::exchange(Report, &report);
  try {
    RequireFile(FileName);
    const int code = DetectGraphFormat(FileName);
    if (code == gfBmp || !IsOwnFormat(FileName, code)) {
      Report = outer;
      return nullptr;
    }
    // As LoadOwnFormat reads the file, up to its rows.
    if (code == gfJpeg)
      Warn(FastJpgMissing);
    try {
      reader->FDecoder = TGrayRowDecoder::Open(FileName, code);
    } catch (const std::exception& e) {
      LogCaughtError(e, FileName);
    }
  } catch (...) {
    Report = outer;
    throw;
  }
  Report = outer;
  reader->FNotes = report.Notes;
  if (!reader->FDecoder)
    throw EImageLoadError(
        FileName, report.Reason.isEmpty() ? QStringLiteral("no decoder takes it") : report.Reason,
        report.Detail);
  return reader;
}

namespace {
// Carries what the caller's OnRows raised through the decoder, which would report anything
// derived from std::exception as its own failure.
struct RCallerStop {};
} // namespace

void TGrayImageReader::Decode(TBitmap& Target, const std::function<void(int)>& OnRows) {
  RLoadReport report;
  RLoadReport* const outer = std::exchange(Report, &report);
  std::exception_ptr callers;
  bool failed = false;
  try {
    FDecoder->Decode(Target, [&](int Rows) {
      // The rows are handed on as they are: they must be what the gray conversion of the whole
      // file would leave, which the decoders' palettes make sure of.
      if (Rows == 0)
        Assert(IsGrayscaleBitmap(Target) && PixelBytesAreGrayLevels(Target),
               QStringLiteral("The decoder's rows are not gray levels"));
      try {
        OnRows(Rows);
      } catch (...) {
        callers = std::current_exception();
        throw RCallerStop();
      }
    });
    for (const QString& w : FDecoder->Warnings())
      Warn(w);
  } catch (const RCallerStop&) {
    Report = outer;
    std::rethrow_exception(callers);
  } catch (const std::exception& e) {
    LogCaughtError(e, FFileName);
    failed = true;
  }
  Report = outer;
  FNotes.append(report.Notes);
  if (failed)
    throw EImageLoadError(FFileName, report.Reason, report.Detail);
}

QByteArray EncodePng(const TBitmap& Bitmap) {
  if (const TPngEncoder encoder = PluginPngEncoder.load())
    return encoder(Bitmap);
  return EncodePngThroughModule(Bitmap);
}

void UseImagePluginsInProcess() {
  PluginReader = ReadGraphicGrayWithPlugins;
  PluginPngEncoder = EncodePngWithPlugins;
  UseAlphaPluginsInProcess();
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
  if (bitmap->Width() <= 0 || bitmap->Height() <= 0) {
    Refuse(QStringLiteral("the image has no pixels"));
    return nullptr;
  }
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
      if (!InSizeWindow(scaled)) {
        Refuse(OutsideSizeWindow(scaled.width(), scaled.height()));
        return nullptr;
      }
      if (d != 1)
        reader.setScaledSize(scaled);
    }
    image = ReadImageFileBounded(reader, FileName);
  } catch (const std::exception& e) {
    LogCaughtError(e, FileName);
    return nullptr;
  }
  if (!InSizeWindow(image.size())) {
    Refuse(OutsideSizeWindow(image.width(), image.height()));
    return nullptr;
  }
  return ToBitmap(image, FileName, true);
}

std::unique_ptr<TBitmap> LoadWithWic(const QString& FileName) {
  RequireFile(FileName);
  QImage image;
  try {
    // The extension is only a hint: a codec that does not recognise the content hands the file
    // to the one that does. (TGA has no signature of its own and is found by its extension.)
    QImageReader reader(FileName);
    image = ReadImageFileBounded(reader, FileName);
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
    if (!wb1.LoadFromFile(FileName)) {
      Refuse(QStringLiteral("the WB1 file has no signature this program knows"));
      return nullptr;
    }
    image = *wb1.InternalJPG;
  } catch (const std::exception& e) {
    LogCaughtError(e, FileName);
    return nullptr;
  }
  if (!InSizeWindow(image.size())) {
    Refuse(OutsideSizeWindow(image.width(), image.height()));
    return nullptr;
  }
  return ToBitmap(image, FileName);
}
