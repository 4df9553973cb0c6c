// The graphic loader on a file of any content: detection, every decoder it dispatches to by
// content (BMP, PNG, GIF, JPEG, Shelter and the platform's general decoders) and the gray
// conversion.
#include "FuzzTarget.h"

#include "Errors.h"
#include "cGraphLoader.h"
#include "cGraphUtilGray.h"

TARN_FUZZ_TARGET(graphic_loader) {
  const QString file = FuzzInputFile(QStringLiteral("input"), Data, Size);
  try {
    const std::unique_ptr<TBitmap> gray = LoadGraphicGray(file);
    if (gray)
      TARN_FUZZ_CHECK(gray->PixelFormat() == pf8bit && IsGrayscaleBitmap(*gray));
  } catch (const Exception&) {
    // A Shelter file's errors reach the caller.
  }
}
