// The Shelter file reader; what it reads must fit the stored size.
#include "FuzzTarget.h"

#include "Errors.h"
#include "cGraphLoaderRainDrop.h"

TARN_FUZZ_TARGET(shelter) {
  const QString file = FuzzInputFile(QStringLiteral("input.RainDrop"), Data, Size);
  TRainShelter shelter;
  try {
    if (!shelter.LoadFromFile(file))
      return;
  } catch (const Exception&) {
    return;
  }
  TARN_FUZZ_CHECK(shelter.OrigImage != nullptr);
  TARN_FUZZ_CHECK(std::size_t(shelter.OrigImage->Width()) == shelter.PixelMap.size());
}
