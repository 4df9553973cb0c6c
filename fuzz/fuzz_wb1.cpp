// The WB1 container, through the loader's WB1 path (the extension decides).
#include "FuzzTarget.h"

#include "Errors.h"
#include "cGraphLoader.h"

TARN_FUZZ_TARGET(wb1) {
  const QString file = FuzzInputFile(QStringLiteral("input.wb1"), Data, Size);
  const std::unique_ptr<TBitmap> bitmap = LoadWb1(file);
  if (bitmap)
    TARN_FUZZ_CHECK(bitmap->Width() >= 1 && bitmap->Width() <= MaxGraphicDimension);
}
