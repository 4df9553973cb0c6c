// The RAM log's binary file: what loads must save and load again to the same lines.
#include "FuzzTarget.h"

#include "Errors.h"
#include "cbLogRam.h"

TARN_FUZZ_TARGET(ramlog) {
  const QString file = FuzzInputFile(QStringLiteral("input.log"), Data, Size);
  TRamLog log(false, nullptr, false);
  try {
    if (!log.LoadFromFile(file))
      return;
  } catch (const Exception&) {
    return;
  }
  const QString copy = file + QStringLiteral(".copy");
  log.SaveToFile(copy);
  TRamLog again(false, nullptr, false);
  TARN_FUZZ_CHECK(again.LoadFromFile(copy));
  TARN_FUZZ_CHECK(again.Count(false, lvDebug) == log.Count(false, lvDebug));
  TARN_FUZZ_CHECK(again.GetAsText() == log.GetAsText());
}
