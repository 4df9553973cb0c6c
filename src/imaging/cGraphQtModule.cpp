/*
 * Loads the image module on first use and forwards the loader's gray reader, alpha reader, alpha
 * test and PNG writer to it, turning bitmaps into and out of the plain structs that the module's
 * entries take. Module() looks for the library once per process through a function-local static
 * and keeps either all four entries or none, together with a Failure text. Each forwarding call
 * checks its entry first. The gray reader and the PNG writer raise their own errors when the
 * module is missing, while the alpha calls answer "no alpha".
 */
#include "cGraphQtModule.h"

#include "Application.h"
#include "Errors.h"
#include "cGraphLoader.h"

#include <QFileInfo>

#include <cstring>
#include <dlfcn.h>
#include <new>

namespace {

constexpr const char* ModuleFile = "libtarn-qtimage.so";

// The module's entries, or why it could not be loaded. Loaded once, kept for the process.
struct RModule {
  TQtReadGray ReadGray = nullptr;
  TQtEncodePng EncodePng = nullptr;
  TQtReadAlpha ReadAlpha = nullptr;
  TQtHasAlpha HasAlpha = nullptr;
  QString Failure;
};

const RModule& Module() {
  // The lambda runs once, on first use, even if several threads call at the same moment. Every
  // later call sees the same result, whether that is the entries or Failure.
  static const RModule module = [] {
    RModule m;
    const QString exe = ApplicationExeFolder();
    QString tried;
    // There are two candidates, tried in order: the executable folder, then that folder with
    // TARN_QTIMAGE_FROM_BIN and a slash appended. The first that loads with all four entries wins.
    for (const QString& folder : {exe, exe + QStringLiteral(TARN_QTIMAGE_FROM_BIN "/")}) {
      const QString path = QFileInfo(folder + QLatin1String(ModuleFile)).absoluteFilePath();
      // A missing file is skipped without touching tried, so the failure text names only a dlopen
      // error or a library that lacks its entries.
      if (!QFileInfo::exists(path))
        continue;
      // RTLD_NOW resolves all of the library's symbols at load, so a library with unresolved
      // symbols fails here. RTLD_LOCAL keeps its symbols out of the global namespace.
      void* handle = dlopen(QFile::encodeName(path).constData(), RTLD_NOW | RTLD_LOCAL);
      if (!handle) {
        // Only the last failure is kept, because a later candidate overwrites it.
        tried = QString::fromLocal8Bit(dlerror());
        continue;
      }
      m.ReadGray = reinterpret_cast<TQtReadGray>(dlsym(handle, QtReadGrayEntry));
      m.EncodePng = reinterpret_cast<TQtEncodePng>(dlsym(handle, QtEncodePngEntry));
      m.ReadAlpha = reinterpret_cast<TQtReadAlpha>(dlsym(handle, QtReadAlphaEntry));
      m.HasAlpha = reinterpret_cast<TQtHasAlpha>(dlsym(handle, QtHasAlphaEntry));
      // It is all four or nothing: one missing entry rejects the library.
      if (m.ReadGray && m.EncodePng && m.ReadAlpha && m.HasAlpha)
        return m;
      tried = path + QStringLiteral(" lacks its entries");
    }
    // Entries found in a rejected library are cleared, so a caller that tests its one entry never
    // calls into a library that lacked another.
    m.ReadGray = nullptr;
    m.EncodePng = nullptr;
    m.ReadAlpha = nullptr;
    m.HasAlpha = nullptr;
    // With no file at either place, the text names just the module file in parentheses. A dlopen
    // error adds ": " and that error's text.
    m.Failure = QStringLiteral("the decoders of this format are not installed (%1%2)")
                    .arg(QLatin1String(ModuleFile),
                         tried.isEmpty() ? QString() : QStringLiteral(": ") + tried);
    return m;
  }();
  return module;
}

} // namespace

// ScanLine gives each row's start, so the packed Pixels (Width bytes per row) are copied one row
// at a time rather than as one block.
std::unique_ptr<TBitmap> BitmapOf(const RQtGrayImage& Image) {
  auto bitmap = std::make_unique<TBitmap>();
  bitmap->SetPalette(PaletteFromBytes(Image.Palette));
  bitmap->SetPixelFormat(pf8bit);
  bitmap->SetSize(Image.Width, Image.Height);
  // The offset is widened to qsizetype before multiplying, so y * Width cannot overflow int on a
  // large image.
  for (int y = 0; y < Image.Height; ++y)
    std::memcpy(bitmap->ScanLine(y), Image.Pixels.constData() + qsizetype(y) * Image.Width,
                std::size_t(Image.Width));
  return bitmap;
}

// This is the inverse of BitmapOf. It copies Width bytes per row, so the bitmap must be 8 bits per
// pixel.
void AssignGrayImage(RQtGrayImage& Out, const TBitmap& Bitmap) {
  Out.Width = Bitmap.Width();
  Out.Height = Bitmap.Height();
  Out.Palette = PaletteBytes(Bitmap.Palette());
  Out.Pixels.resize(qsizetype(Out.Width) * Out.Height);
  for (int y = 0; y < Out.Height; ++y)
    std::memcpy(Out.Pixels.data() + qsizetype(y) * Out.Width, Bitmap.ScanLine(y),
                std::size_t(Out.Width));
}

// Each entry takes four bytes, so an empty palette gives an empty array.
QByteArray PaletteBytes(const TPalette& Palette) {
  QByteArray bytes;
  for (const TPaletteEntry& e : Palette.Entries()) {
    const char entry[4] = {char(e.peRed), char(e.peGreen), char(e.peBlue), char(e.peFlags)};
    bytes.append(entry, 4);
  }
  return bytes;
}

TPalette PaletteFromBytes(const QByteArray& Bytes) {
  // Trailing bytes that do not fill a whole entry are dropped: 10 bytes give 2 entries.
  std::vector<TPaletteEntry> entries(std::size_t(Bytes.size() / 4));
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(Bytes.constData()) + 4 * i;
    entries[i] = TPaletteEntry{b[0], b[1], b[2], b[3]};
  }
  return TPalette(std::move(entries));
}

// Bits and Stride point into the bitmap's own buffer, so the bitmap must outlive every use of the
// view; only the palette is copied.
RQtBitmapView ViewOf(const TBitmap& Bitmap) {
  RQtBitmapView view;
  view.Width = Bitmap.Width();
  view.Height = Bitmap.Height();
  view.BitsPerPixel = Bitmap.BitsPerPixel();
  view.AlphaDefined = Bitmap.AlphaFormat() == afDefined;
  view.Palette = PaletteBytes(Bitmap.Palette());
  view.Bits = Bitmap.Bits();
  view.Stride = Bitmap.Stride();
  return view;
}

// Notes are appended even when the read fails, so the caller gets the reader's notes along with
// the error.
std::unique_ptr<TBitmap> ReadGraphicGrayThroughModule(const QString& FileName, QStringList* Notes) {
  const RModule& module = Module();
  if (!module.ReadGray)
    throw EImageLoadError(FileName, module.Failure);
  RQtGrayImage image;
  const bool read = module.ReadGray(FileName, image);
  if (Notes)
    Notes->append(image.Notes);
  if (!read)
    throw EImageLoadError(FileName, image.Reason, image.Detail);
  return BitmapOf(image);
}

QByteArray EncodePngThroughModule(const TBitmap& Bitmap) {
  const RModule& module = Module();
  if (!module.EncodePng)
    throw EWriteError(module.Failure);
  QByteArray bytes;
  QString error;
  // The view from ViewOf is a temporary that lives until the end of this statement, which covers
  // the module's whole use of Bitmap's buffer.
  if (!module.EncodePng(ViewOf(Bitmap), bytes, error))
    throw EWriteError(error);
  return bytes;
}

std::unique_ptr<TBitmap> ReadGraphicAlphaThroughModule(const QString& FileName) {
  const RModule& module = Module();
  if (!module.ReadAlpha)
    return nullptr;
  RQtGrayImage image;
  // False with a Reason means the module ran out of memory, and that is raised again here as
  // bad_alloc. False with an empty Reason means the file has no alpha channel.
  if (!module.ReadAlpha(FileName, image)) {
    if (!image.Reason.isEmpty())
      throw std::bad_alloc();
    return nullptr;
  }
  return BitmapOf(image);
}

bool GraphicHasAlphaThroughModule(const QString& FileName) {
  const RModule& module = Module();
  // Without the module, every file counts as having no alpha.
  return module.HasAlpha && module.HasAlpha(FileName);
}
