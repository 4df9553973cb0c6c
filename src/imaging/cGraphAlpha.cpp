#include "cGraphAlpha.h"

#include "Errors.h"
#include "cGraphCodec.h"
#include "cGraphQtModule.h"
#include "cGraphUtilGray.h"

#include <QFile>
#include <QImage>
#include <QImageReader>

#include <atomic>
#include <cstring>
#include <new>

std::unique_ptr<TBitmap> ReadGraphicAlphaWithPlugins(const QString& FileName) {
  QImage image;
  try {
    QImageReader reader(FileName);
    image = ReadImageFileBounded(reader, FileName);
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception&) {
    return nullptr; // the loader reads the same file and reports what is wrong with it
  }
  if (image.isNull() || !image.hasAlphaChannel())
    return nullptr;
  const QImage alpha = image.convertToFormat(QImage::Format_Alpha8);
  if (alpha.isNull())
    throw std::bad_alloc();
  auto bitmap = std::make_unique<TBitmap>();
  bitmap->SetPixelFormat(pf8bit);
  SetGrayPalette(*bitmap);
  bitmap->SetSize(alpha.width(), alpha.height());
  for (int y = 0; y < alpha.height(); ++y)
    std::memcpy(bitmap->ScanLine(y), alpha.constScanLine(y), static_cast<size_t>(alpha.width()));
  return bitmap;
}

bool GraphicHasAlphaWithPlugins(const QString& FileName) {
  QImageReader reader(FileName);
  const QImage::Format format = reader.imageFormat();
  return format != QImage::Format_Invalid &&
         QImage::toPixelFormat(format).alphaUsage() == QPixelFormat::UsesAlpha;
}

namespace {

// Qt's readers in this process, once UseAlphaPluginsInProcess has set them (only the programs
// that call it link them).
using TAlphaReader = std::unique_ptr<TBitmap> (*)(const QString&);
using TAlphaTest = bool (*)(const QString&);
std::atomic<TAlphaReader> PluginAlphaReader{nullptr};
std::atomic<TAlphaTest> PluginAlphaTest{nullptr};

// What the header of a file says of its alpha channel, where that is enough.
enum class THeaderAlpha { None, Some, Ask };

THeaderAlpha HeaderAlpha(const QString& FileName) {
  QFile file(FileName);
  if (!file.open(QIODevice::ReadOnly))
    return THeaderAlpha::Ask; // the readers say what is wrong with it
  const QByteArray head = file.read(33);
  const auto byte = [&head](int I) { return static_cast<std::uint8_t>(head.at(I)); };
  if (head.startsWith("\xFF\xD8\xFF"))
    return THeaderAlpha::None; // JPEG has no alpha channel
  if (head.startsWith("BM") && head.size() >= 30)
    return (byte(28) | (byte(29) << 8)) == 32 ? THeaderAlpha::Ask : THeaderAlpha::None;
  if (!head.startsWith("\x89PNG\r\n\x1a\n") || head.size() < 33 ||
      head.mid(12, 4) != QByteArrayLiteral("IHDR"))
    return THeaderAlpha::Ask;
  const std::uint8_t colourType = byte(25);
  if (colourType == 4 || colourType == 6)
    return THeaderAlpha::Some;
  // Without an alpha channel a PNG may still carry transparency in a tRNS chunk, which comes
  // before the image data.
  file.seek(33);
  for (int chunks = 0; chunks < 1000; ++chunks) {
    const QByteArray header = file.read(8);
    if (header.size() < 8)
      return THeaderAlpha::Ask;
    const QByteArray kind = header.mid(4, 4);
    if (kind == QByteArrayLiteral("tRNS"))
      return THeaderAlpha::Some;
    if (kind == QByteArrayLiteral("IDAT") || kind == QByteArrayLiteral("IEND"))
      return THeaderAlpha::None;
    const auto* b = reinterpret_cast<const std::uint8_t*>(header.constData());
    const std::uint32_t length = (std::uint32_t(b[0]) << 24) | (std::uint32_t(b[1]) << 16) |
                                 (std::uint32_t(b[2]) << 8) | std::uint32_t(b[3]);
    if (length > 0x7fffffffu || !file.seek(file.pos() + qint64(length) + 4))
      return THeaderAlpha::Ask;
  }
  return THeaderAlpha::Ask;
}

} // namespace

std::unique_ptr<TBitmap> ReadGraphicAlpha(const QString& FileName) {
  if (HeaderAlpha(FileName) == THeaderAlpha::None)
    return nullptr;
  if (const TAlphaReader reader = PluginAlphaReader.load())
    return reader(FileName);
  return ReadGraphicAlphaThroughModule(FileName);
}

bool GraphicHasAlpha(const QString& FileName) {
  switch (HeaderAlpha(FileName)) {
  case THeaderAlpha::None:
    return false;
  case THeaderAlpha::Some:
    return true;
  case THeaderAlpha::Ask:
    break;
  }
  if (const TAlphaTest test = PluginAlphaTest.load())
    return test(FileName);
  return GraphicHasAlphaThroughModule(FileName);
}

void UseAlphaPluginsInProcess() {
  PluginAlphaReader = ReadGraphicAlphaWithPlugins;
  PluginAlphaTest = GraphicHasAlphaWithPlugins;
}
