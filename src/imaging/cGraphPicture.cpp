#include "cGraphPicture.h"

#include "Errors.h"
#include "cGraphLoader.h"
#include "cGraphLoaderRainDrop.h"

#include <QFile>
#include <QFileInfo>

void LoadPictureFile(const QString& FileName, TBitmap& Picture) {
  QFile file(FileName);
  if (!QFileInfo(FileName).isFile() || !file.open(QIODevice::ReadOnly))
    throw EFOpenError(QStringLiteral("Cannot open file \"%1\". %2")
                          .arg(FileName, QFileInfo(FileName).isDir()
                                             ? QStringLiteral("It is a folder.")
                                             : file.errorString()));
  // The program's own containers: their readers in the loader, which the calculation reads them
  // with too, so that a pattern the calculation takes also shows in its preview.
  if (const int format = DetectGraphFormat(FileName); format == gfWb1 || format == gfShelter) {
    file.close();
    std::unique_ptr<TBitmap> loaded;
    QString reason = QStringLiteral("no image");
    try {
      loaded = format == gfWb1 ? LoadWb1(FileName) : LoadShelter(FileName);
    } catch (const Exception& e) {
      reason = e.Message();
    }
    if (!loaded || loaded->Empty())
      throw EInvalidGraphic(CannotLoadImageText(FileName, reason));
    Picture.Swap(*loaded);
    return;
  }
  if (file.peek(2) == "BM") {
    file.close();
    try {
      Picture.LoadFromFile(FileName);
    } catch (const EInvalidGraphic& e) {
      throw EInvalidGraphic(CannotLoadImageText(FileName, e.Message()));
    }
    return;
  }
  // No image the decoders may make is larger than their memory limit; a file that is, is not
  // read into memory at all.
  if (file.size() == 0)
    throw EInvalidGraphic(CannotLoadImageText(FileName, QStringLiteral("the file is empty")));
  if (file.size() > qint64(DecoderAllocationLimitMB()) << 20)
    throw EInvalidGraphic(CannotLoadImageText(FileName, QStringLiteral("the file is too large")));
  const QByteArray data = file.readAll();
  file.close();
  QImage image;
  QString reason;
  try {
    image = DecodeImageBytes(data, QByteArray());
  } catch (const EInvalidGraphic& e) {
    reason = e.Message();
    // Formats without a signature of their own (TGA) are known by their extension only.
    const QByteArray suffix = QFileInfo(FileName).suffix().toLower().toLatin1();
    if (!suffix.isEmpty()) {
      try {
        image = DecodeImageBytes(data, suffix);
      } catch (const EInvalidGraphic&) {
      }
    }
  }
  if (image.isNull())
    throw EInvalidGraphic(
        CannotLoadImageText(FileName, reason.isEmpty() ? QStringLiteral("no image") : reason));
  TBitmap picture;
  picture.AssignQImage(image);
  Picture.Swap(picture);
}
