/*
 * Rebuilds the JPEG inside a WB1 file and encodes bitmaps as JPEG. LoadFromFile picks the key by
 * the signature, restores the scrambled first block, appends the plain rest to JpgStream, and then
 * DecodeJpg decodes those bytes into InternalJPG. SaveAsJpg writes the same rebuilt bytes out.
 */
#include "cGraphLoaderWB1.h"

#include "Errors.h"
#include "cGraphCodec.h"

#include <QBuffer>
#include <QImageWriter>

TWb1Obj::TWb1Obj() {
  InternalJPG = std::make_unique<QImage>();
  JpgStream = std::make_unique<TVexaMemStream>();
}

void TWb1Obj::Clear() {
  JpgStream->Clear();
  FFileName.clear();
}

bool TWb1Obj::LoadFromFile(const QString& FullFileName) {
  Clear();
  FFileName = FullFileName;
  TVexaMemStream file;
  file.LoadFromFile(FullFileName);
  file.SetPosition(0);

  const QByteArray signature = file.ReadCharsA(Wb1SignatureSize);
  std::uint8_t key;
  // Any other signature returns false before anything is pushed, so JpgStream stays empty.
  if (signature == Wb1Signature0000)
    key = Wb1Key0000;
  else if (signature == Wb1Signature1111)
    key = Wb1Key1111;
  else
    return false;

  const QByteArray x = file.ReadCharsA(Wb1BlockSize);
  const QByteArray y = file.ReadCharsA(Wb1BlockSize);
  QByteArray z(Wb1BlockSize, Qt::Uninitialized);
  for (int i = 0; i < Wb1BlockSize; ++i)
    z[i] = char(std::uint8_t(y[i]) ^ std::uint8_t(~std::uint8_t(x[i])) ^ key);
  JpgStream->PushData(z);
  JpgStream->PushData(y);
  // Everything after the 208-byte header is plain JPEG data; a file of exactly 208 bytes adds
  // nothing here.
  const std::int64_t tail = file.Size() - file.Position();
  if (tail > 0)
    JpgStream->PushData(file.Memory() + file.Position(), tail);

  DecodeJpg();
  return true;
}

void TWb1Obj::SaveAsJpg(const QString& FullFileName) {
  Assert(JpgStream != nullptr);
  JpgStream->SaveToFile(FullFileName);
}

void TWb1Obj::DecodeJpg() {
  Assert(JpgStream != nullptr);
  JpgStream->SetPosition(0);
  *InternalJPG = DecodeImageBytes(JpgStream->Bytes(), QByteArrayLiteral("jpeg"));
}

std::unique_ptr<TVexaMemStream> BitmapToJpegStream(const TBitmap& Bitmap, int Quality) {
  if (Quality < 1 || Quality > 100)
    throw ERangeError();
  auto stream = std::make_unique<TVexaMemStream>();
  // Converting to RGB888 drops any alpha or palette, so the JPEG is always 24-bit colour.
  const QImage image = Bitmap.ToQImage().convertToFormat(QImage::Format_RGB888);
  QByteArray encoded;
  QBuffer buffer(&encoded);
  buffer.open(QIODevice::WriteOnly);
  QImageWriter writer(&buffer, QByteArrayLiteral("jpeg"));
  writer.setQuality(Quality);
  if (image.isNull() || !writer.write(image))
    throw EInvalidGraphic(image.isNull() ? QStringLiteral("Cannot encode an empty image as JPEG")
                                         : writer.errorString());
  // The stream is left at its end, so readers such as the Shelter SaveToFile rewind it first.
  stream->PushData(encoded);
  return stream;
}
