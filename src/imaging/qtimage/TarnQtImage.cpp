// libtarn-qtimage.so: the loader's Qt-based readers and Qt's PNG writer for programs that do not
// link Qt's GUI library themselves (see cGraphQtModule.h). Plain data in and out; nothing of
// this module's own copy of the layers is seen from outside.

#include "Errors.h"
#include "Graphics.h"
#include "cGraphAlpha.h"
#include "cGraphCodec.h"
#include "cGraphLoader.h"
#include "cGraphQtModule.h"

#include <cstring>
#include <new>

// extern "C" keeps the names unmangled, so dlsym finds them by the strings in cGraphQtModule.h.
// Default visibility exports them even when the build hides symbols by default.
#define TARN_MODULE_ENTRY extern "C" __attribute__((visibility("default")))

// Failures come back as Reason and Detail with a false result. ReadGraphicGrayThroughModule turns
// these back into an EImageLoadError.
TARN_MODULE_ENTRY bool TarnQtReadGray(const QString& FileName, RQtGrayImage& Out) {
  try {
    const std::unique_ptr<TBitmap> gray = ReadGraphicGrayWithPlugins(FileName, &Out.Notes);
    AssignGrayImage(Out, *gray);
    return true;
  } catch (const EImageLoadError& e) {
    Out.Reason = e.Reason();
    Out.Detail = e.Detail();
  } catch (const Exception& e) {
    Out.Reason = e.Describe();
    Out.Detail = e.Message();
  } catch (const std::bad_alloc&) {
    Out.Reason = QStringLiteral("EOutOfMemory: Out of memory");
    Out.Detail = QStringLiteral("Out of memory");
  } catch (const std::exception& e) {
    Out.Detail = QString::fromLocal8Bit(e.what());
    Out.Reason = QStringLiteral("Exception: ") + Out.Detail;
  }
  return false;
}

// Rebuilds a bitmap of the caller's format from the caller's buffer, then encodes it with the
// writer inside this module.
TARN_MODULE_ENTRY bool TarnQtEncodePng(const RQtBitmapView& In, QByteArray& Out, QString& Error) {
  try {
    TBitmap bitmap;
    if (In.BitsPerPixel == 8)
      bitmap.SetPalette(PaletteFromBytes(In.Palette));
    // Any bit depth other than 8 or 24 is treated as 32.
    bitmap.SetPixelFormat(In.BitsPerPixel == 8    ? pf8bit
                          : In.BitsPerPixel == 24 ? pf24bit
                                                  : pf32bit);
    bitmap.SetAlphaFormat(In.AlphaDefined ? afDefined : afIgnored);
    bitmap.SetSize(In.Width, In.Height);
    // Width times bytes per pixel are copied from each source row, stepping by the caller's
    // Stride, so padding at the end of a row is not copied.
    const std::size_t n = std::size_t(In.Width) * std::size_t(In.BitsPerPixel / 8);
    for (int y = 0; y < In.Height; ++y)
      std::memcpy(bitmap.ScanLine(y), In.Bits + std::size_t(y) * std::size_t(In.Stride), n);
    Out = EncodePngWithPlugins(bitmap);
    return true;
  } catch (const Exception& e) {
    Error = e.Message();
  } catch (const std::exception& e) {
    Error = QString::fromLocal8Bit(e.what());
  }
  return false;
}

// Only bad_alloc is marked, through Reason, and the caller raises it again. False with an empty
// Reason means the file has no alpha channel.
TARN_MODULE_ENTRY bool TarnQtReadAlpha(const QString& FileName, RQtGrayImage& Out) {
  try {
    const std::unique_ptr<TBitmap> alpha = ReadGraphicAlphaWithPlugins(FileName);
    if (!alpha)
      return false;
    AssignGrayImage(Out, *alpha);
    return true;
  } catch (const std::bad_alloc&) {
    Out.Reason = QStringLiteral("EOutOfMemory: Out of memory");
  }
  return false;
}

// Any standard exception while testing counts as no alpha.
TARN_MODULE_ENTRY bool TarnQtHasAlpha(const QString& FileName) {
  try {
    return GraphicHasAlphaWithPlugins(FileName);
  } catch (const std::exception&) {
    return false;
  }
}
