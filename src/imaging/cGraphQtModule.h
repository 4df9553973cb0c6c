#pragma once
// Qt's image readers and PNG writer behind a module of their own (libtarn-qtimage.so, built
// from qtimage/), for programs that must not load Qt's GUI library at start: tarn-match reads
// BMP, PNG and JPEG files without it, and loads the module, and with it the GUI library and
// Qt's image plugins, only when a file of another format comes or a PNG is to be written.
//
// The module is looked for beside the executable (the build tree) and in the installed library
// folder (lib/tarn-matcher). It runs the loader's own code (ReadGraphicGrayWithPlugins,
// EncodePngWithPlugins), so its results are those of the same calls in this process.

#include "Graphics.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>

// What the module's reader hands back: the gray bitmap as plain data, or why there is none.
struct RQtGrayImage {
  int Width = 0;
  int Height = 0;
  QByteArray Palette; // four bytes per entry: red, green, blue, flags
  QByteArray Pixels;  // Height rows of Width bytes
  QStringList Notes;
  QString Reason, Detail; // of the EImageLoadError when the result is false
};

// What the module's writer is given: a bitmap's pixels as they lie in its buffer.
struct RQtBitmapView {
  int Width = 0;
  int Height = 0;
  int BitsPerPixel = 8; // 8, 24 or 32
  bool AlphaDefined = false;
  QByteArray Palette; // as in RQtGrayImage
  const std::uint8_t* Bits = nullptr;
  int Stride = 0;
};

// The module's entries (extern "C", looked up by these names).
using TQtReadGray = bool (*)(const QString& FileName, RQtGrayImage& Out);
using TQtEncodePng = bool (*)(const RQtBitmapView& In, QByteArray& Out, QString& Error);
// The alpha channel as ReadGraphicAlphaWithPlugins gives it (false: none, or out of memory when
// Reason says so), and GraphicHasAlphaWithPlugins.
using TQtReadAlpha = bool (*)(const QString& FileName, RQtGrayImage& Out);
using TQtHasAlpha = bool (*)(const QString& FileName);
constexpr const char* QtReadGrayEntry = "TarnQtReadGray";
constexpr const char* QtEncodePngEntry = "TarnQtEncodePng";
constexpr const char* QtReadAlphaEntry = "TarnQtReadAlpha";
constexpr const char* QtHasAlphaEntry = "TarnQtHasAlpha";

// ReadGraphicGrayWithPlugins in the module. EImageLoadError as that raises it; also when the
// module cannot be loaded.
std::unique_ptr<TBitmap> ReadGraphicGrayThroughModule(const QString& FileName, QStringList* Notes);

// EncodePngWithPlugins in the module. EWriteError with the writer's reason, or when the module
// cannot be loaded.
QByteArray EncodePngThroughModule(const TBitmap& Bitmap);

// ReadGraphicAlphaWithPlugins and GraphicHasAlphaWithPlugins in the module; without the module,
// no alpha channel (the loader then says why the file cannot be read).
std::unique_ptr<TBitmap> ReadGraphicAlphaThroughModule(const QString& FileName);
bool GraphicHasAlphaThroughModule(const QString& FileName);

// An 8-bit bitmap as the plain data of the module's calls, and back.
void AssignGrayImage(RQtGrayImage& Out, const TBitmap& Bitmap);
std::unique_ptr<TBitmap> BitmapOf(const RQtGrayImage& Image);
// The bitmap as the plain data of the module's calls, and back.
QByteArray PaletteBytes(const TPalette& Palette);
TPalette PaletteFromBytes(const QByteArray& Bytes);
RQtBitmapView ViewOf(const TBitmap& Bitmap);
