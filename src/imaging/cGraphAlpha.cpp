#include "cGraphAlpha.h"

#include "Errors.h"
#include "cGraphCodec.h"
#include "cGraphUtilGray.h"

#include <QImage>
#include <QImageReader>

#include <cstring>
#include <new>

std::unique_ptr<TBitmap> ReadGraphicAlpha(const QString& FileName) {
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

bool GraphicHasAlpha(const QString& FileName) {
  QImageReader reader(FileName);
  const QImage::Format format = reader.imageFormat();
  return format != QImage::Format_Invalid &&
         QImage::toPixelFormat(format).alphaUsage() == QPixelFormat::UsesAlpha;
}
