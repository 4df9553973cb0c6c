// The BMP reader of TBitmap; what it reads must survive its own writer.
#include "FuzzTarget.h"

#include "Errors.h"
#include "Graphics.h"

TARN_FUZZ_TARGET(bmp) {
  TBitmap bitmap;
  try {
    bitmap.LoadFromBytes(
        QByteArray::fromRawData(reinterpret_cast<const char*>(Data), qsizetype(Size)));
  } catch (const Exception&) {
    TARN_FUZZ_CHECK(bitmap.Width() == 0 && bitmap.Height() == 0); // unchanged when refused
    return;
  }
  TBitmap again;
  again.LoadFromBytes(bitmap.SaveToBytes());
  TARN_FUZZ_CHECK(again.Width() == bitmap.Width() && again.Height() == bitmap.Height());
  TARN_FUZZ_CHECK(again.PixelFormat() == bitmap.PixelFormat());
}
