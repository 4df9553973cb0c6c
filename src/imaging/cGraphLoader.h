#pragma once
// The graphic loader: recognises an image file by its first bytes (by its extension for
// JPEG-2000 and WB1 only), hands it to the decoder for that format and returns a new bitmap.
// Decoder failures never reach the caller: each is written to the application log as one line
// "ClassName: message - file" at error level (through the log hook, AppLog) and answered with
// no bitmap.
//
// Decoders: BMP through TBitmap's own reader; PNG, GIF and JPEG through QImageReader with the
// format forced; everything else through QImageReader with the format detected and every
// installed image plugin (TIFF, WebP, ICO, TGA, PBM/PGM, ...). The gray entries read PNG and
// JPEG files through libpng and libjpeg straight into gray rows instead (cGraphGrayDecode.h),
// with the same result as the general decoder and the conversion.
//
// Pixel formats of the result: BMP as stored; the JPEG path pf24bit; the other paths pf24bit for
// opaque images, pf32bit (afDefined) for images with alpha, pf8bit for palette and 8-bit gray
// images.

#include "Errors.h"
#include "Graphics.h"
#include "cGraphCodec.h"

#include <QByteArray>
#include <QImage>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

// Format codes of DetectGraphFormat.
constexpr int gfError = -1;   // opening or reading the file failed
constexpr int gfUnknown = 0;  // no signature matched
constexpr int gfBmp = 1;      // "BM"
constexpr int gfPng = 2;      // 89 50 4E 47 0D 0A 1A 0A
constexpr int gfGif = 3;      // "GIF"
constexpr int gfJpeg = 4;     // FF D8
constexpr int gfJpeg2000 = 5; // extension only
constexpr int gfWb1 = 6;      // extension only
constexpr int gfShelter = 7;  // 07 00 00 00 "Shelter"

// The size window of the PNG, GIF, JPEG and WB1 paths: width and height each in 1..32768.
constexpr int MaxGraphicDimension = 32768;

// Decode scale of the JPEG path.
enum TJPEGScale { jsFullSize, jsHalf, jsQuarter, jsEighth };

// The format code of the file. Reads at most eleven bytes; an unreadable file gives gfError and
// one log line. A missing file: the user sees FileExistsNotify's box, then EAssertionFailed.
[[nodiscard]] int DetectGraphFormat(const QString& FileName);

// A new bitmap or nullptr. UseWic sends PNG, GIF and JPEG files to the general decoder;
// Verbose adds a verbose log line after a successful JPEG load. Raises only for a missing file
// (assertion failure after the box), for JPEG-2000 files ("Jpeg2000 not supported yet on Win
// 64 bit!") and for what a Shelter file raises.
[[nodiscard]] std::unique_ptr<TBitmap> LoadGraphic(const QString& FileName, bool Verbose,
                                                   bool UseWic);

// LoadGraphic(FileName, false, true) delivered as an 8-bit gray bitmap whose pixel bytes are
// gray levels (see below), or nullptr. Errors of the conversion are logged and give nullptr;
// what LoadGraphic raises reaches the caller.
[[nodiscard]] std::unique_ptr<TBitmap> LoadGraphicGray(const QString& FileName);

// As LoadGraphicGray, into Target (must not be nullptr: assertion failure). When nothing could
// be loaded, EInvalidGraphic "Cannot load image: " + FileName is raised; Target is changed only
// when the whole load and conversion succeeded.
void LoadGraphicGrayInto(const QString& FileName, TBitmap* Target);

// ---- for callers that report errors themselves ------------------------------------------------

// An image file that could not be read: which file, and why. Reason names a decoder's error as
// the log does ("EInvalidGraphic: Unsupported image format") or says what is wrong ("the file
// does not exist", "the file is empty"); Detail is the same without the error's class name.
// Message: "Cannot load image '<file>': <reason>".
class EImageLoadError : public EInvalidGraphic {
public:
  EImageLoadError(const QString& AFileName, const QString& AReason,
                  const QString& ADetail = QString());
  QString ClassName() const override { return QStringLiteral("EImageLoadError"); }
  const QString& FileName() const { return FFileName; }
  const QString& Reason() const { return FReason; }
  const QString& Detail() const { return FDetail; }

private:
  QString FFileName;
  QString FReason;
  QString FDetail;
};

// What a message box says of an image that cannot be loaded: "Cannot load image: <file>", a line
// break and why.
QString CannotLoadImageText(const QString& FileName, const QString& Detail);

// What LoadGraphicGray delivers (the same decoders, the same gray bitmap), for callers that are
// not the window: shows no message box and writes no log line. Every failure raises
// EImageLoadError with its reason, also those the notifying path answers with no bitmap alone (an
// image outside the size window, a PNG named .jpg). Notes, when given, receives the warnings the
// notifying path would log (such as the JPEG decoder's). Safe to call on several threads at once.
//
// BMP, PNG and JPEG files are read here without Qt's image plugins. Every other file goes to
// Qt's readers: in this process after UseImagePluginsInProcess(), otherwise in the module of
// cGraphQtModule.h, so that a program which reads no other format never loads Qt's GUI library
// (tarn-match). Either way the result is the same.
std::unique_ptr<TBitmap> ReadGraphicGray(const QString& FileName, QStringList* Notes = nullptr);

// ReadGraphicGray in two steps for the files whose rows are decoded here (PNG and JPEG), so that
// a caller can work on the top rows while the others are still being decoded.
class TGrayRowDecoder;
class TGrayImageReader {
public:
  ~TGrayImageReader();
  TGrayImageReader(const TGrayImageReader&) = delete;
  TGrayImageReader& operator=(const TGrayImageReader&) = delete;

  // Reads the header of FileName. Nothing when ReadGraphicGray reads the file another way (it
  // is then for ReadGraphicGray); EImageLoadError as ReadGraphicGray raises it for a file that
  // is missing or empty or whose header is damaged.
  static std::unique_ptr<TGrayImageReader> Open(const QString& FileName);

  int Width() const;
  int Height() const;

  // Makes Target the bitmap ReadGraphicGray gives, on the calling thread (any thread; call
  // once). OnRows is told 0 once Target has its size, format and palette, then after each band
  // of rows how many rows from the top are final. EImageLoadError as ReadGraphicGray raises it
  // (Target then holds part of the image); what OnRows raises reaches the caller as it is.
  void Decode(TBitmap& Target, const std::function<void(int RowsDone)>& OnRows);

  // The warnings ReadGraphicGray would add to its notes (all of them once Decode has ended).
  const QStringList& Notes() const { return FNotes; }

private:
  TGrayImageReader() = default;
  QString FFileName;
  std::unique_ptr<TGrayRowDecoder> FDecoder;
  QStringList FNotes;
};

// ReadGraphicGray with every decoder in this process.
std::unique_ptr<TBitmap> ReadGraphicGrayWithPlugins(const QString& FileName,
                                                    QStringList* Notes = nullptr);

// The bitmap as PNG file bytes, written by Qt's PNG writer: in this process after
// UseImagePluginsInProcess(), otherwise in the module (see ReadGraphicGray). EWriteError with the
// writer's reason when it fails.
QByteArray EncodePng(const TBitmap& Bitmap);

// Makes ReadGraphicGray and EncodePng use Qt's readers and writer in this process (for programs
// that load Qt's GUI library anyway). Call it before any of them runs.
void UseImagePluginsInProcess();

// The decoder paths. Each begins with the missing-file precondition of DetectGraphFormat and
// returns a new bitmap or nullptr (decoder errors logged; an image outside the size window gives
// nullptr without a log line).
[[nodiscard]] std::unique_ptr<TBitmap> LoadBmp(const QString& FileName);
[[nodiscard]] std::unique_ptr<TBitmap> LoadPng(const QString& FileName);
// FrameCount: the number of frames of the file; 0 on failure.
[[nodiscard]] std::unique_ptr<TBitmap> LoadGifFrames(const QString& FileName, int& FrameCount);
[[nodiscard]] std::unique_ptr<TBitmap> LoadGif(const QString& FileName);
// Scale divides width and height by 1, 2, 4 or 8 (rounded up) while decoding.
[[nodiscard]] std::unique_ptr<TBitmap> LoadJpeg(const QString& FileName, TJPEGScale Scale);
[[nodiscard]] std::unique_ptr<TBitmap> LoadWithWic(const QString& FileName);
[[nodiscard]] std::unique_ptr<TBitmap> LoadWb1(const QString& FileName);

// The one-line log form of a caught decoder error: "ClassName: message - FileName" at error
// level (while ReadGraphicGray runs on this thread: its reason instead). Errors that are not ours
// (std::bad_alloc, ...) are named as the platform would name them (EOutOfMemory).
void LogCaughtError(const std::exception& Error, const QString& FileName);
