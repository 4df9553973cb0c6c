#include "ngcCorrel.h"

#include "Errors.h"
#include "Ticks.h"
#include "cGraphLoader.h"
#include "ngcAppUtils.h"
#include "ngcFastCorrel.h"

#include <cmath>
#include <cstring>

namespace {

// A repaint of the preview is due when more than this has passed since the last one.
constexpr std::uint32_t PreviewRefreshMs = 400;

} // namespace

TCorrel::TCorrel()
    : MainBMP(std::make_unique<TBitmap>()), PatternBMP(std::make_unique<TBitmap>()),
      OutputBMP(std::make_unique<TBitmap>()), FTickCount(GetTickCount) {}

TCorrel::~TCorrel() {
  OutputBMP.reset();
  PatternBMP.reset();
  MainBMP.reset();
}

void TCorrel::LoadMain(const QString& AGraphFile) {
  LoadGraphicGrayInto(AGraphFile, MainBMP.get());
}

void TCorrel::LoadPattern(const QString& AGraphFile) {
  LoadGraphicGrayInto(AGraphFile, PatternBMP.get());
}

void TCorrel::SetThreads(int Value) {
  RangeCheck(Value, 0, 1024);
  FThreads = Value;
}

void TCorrel::SetTickSource(std::function<std::uint32_t()> Source) {
  FTickCount = Source ? std::move(Source) : std::function<std::uint32_t()>(GetTickCount);
}

namespace {

TNgcImage NgcView(const TBitmap& Bitmap) {
  return TNgcImage{Bitmap.Empty() ? nullptr : Bitmap.ScanLine(0), Bitmap.Width(), Bitmap.Height(),
                   Bitmap.Stride()};
}

} // namespace

bool TCorrel::MeasureFftPlans() {
  if (FEngine == ceReference || MainBMP->PixelFormat() != pf8bit ||
      PatternBMP->PixelFormat() != pf8bit || MainBMP->Empty() || PatternBMP->Empty())
    return false;
  TNgcOptions options;
  options.Threads = FThreads;
  return PlanNgcMap(NgcView(*MainBMP), NgcView(*PatternBMP), options);
}

void TCorrel::CalculateNGC(IImageView* Preview) {
  std::uint32_t lastRefresh = FTickCount();

  CopyMainIntoMap();

  const int pw = PatternBMP->Width();
  const int ph = PatternBMP->Height();
  TIntegerMatrix patternMatrix(pw, ph);
  BitmapToMatrix(*PatternBMP, patternMatrix);

  TCalculation calc;
  calc.PatternMatrix = &patternMatrix;
  // Every window that lies wholly inside the main image, stored at its top-left corner; a
  // window reaching past an edge would be compared with pixels that are not there.
  calc.EndX = CheckedSub(MainBMP->Width(), pw) + 1;
  calc.EndY = CheckedSub(MainBMP->Height(), ph) + 1;

  // The canvas would look up the nearest palette entry for every pixel; the answer depends only
  // on the gray level, so it is looked up once per level.
  calc.MapIs8Bit = OutputBMP->PixelFormat() == pf8bit;
  if (calc.MapIs8Bit) {
    const TPalette& palette = OutputBMP->Palette();
    for (int b = 0; b < 256; ++b)
      calc.GrayToMapByte[b] = static_cast<std::uint8_t>(
          palette.NearestIndex(std::uint8_t(b), std::uint8_t(b), std::uint8_t(b)));
  }

  const int mapHeight = OutputBMP->Height();
  calc.RowsDone = [&](int RowsDone) {
    if (OnProgress)
      OnProgress(RowsDone, mapHeight);
    // Copying the whole map after every row would make a tall image quadratic; the user only
    // sees the copies that get painted.
    if (Preview && std::uint32_t(FTickCount() - lastRefresh) > PreviewRefreshMs) {
      Preview->ShowBitmap(*OutputBMP);
      Preview->Update();
      lastRefresh = FTickCount();
    }
  };

  switch (FEngine) {
  case ceReference:
    CalculateReference(calc);
    break;
  case ceAuto:
    // The fast engine reads pixel bytes and writes map bytes; a main image of another format
    // takes the window path, which stops at the first window with the format's assertion.
    if (calc.MapIs8Bit)
      CalculateFast(calc);
    else
      CalculateReference(calc);
    break;
  }
}

void TCorrel::CopyMainIntoMap() {
  const TBitmap& source = *MainBMP;
  TBitmap& map = *OutputBMP;
  // A map of the same size and format, as the previous calculation leaves it, is overwritten
  // in place: a fresh copy would first fault in every page of a new buffer (some 10 ms for a
  // 4096 x 4096 image, as long as the rest of a fast calculation).
  if (&source != &map && !source.Empty() && map.Width() == source.Width() &&
      map.Height() == source.Height() && map.PixelFormat() == source.PixelFormat() &&
      map.Stride() == source.Stride()) {
    map.SetAlphaFormat(source.AlphaFormat());
    map.SetPalette(source.Palette());
    std::memcpy(map.Bits(), source.Bits(), std::size_t(source.Stride()) * source.Height());
    return;
  }
  map.Assign(&source);
}

void TCorrel::CalculateFast(const TCalculation& Calc) {
  if (Calc.EndX <= 0 || Calc.EndY <= 0)
    return; // no position to compute: the map stays a copy of the main image
  TNgcOptions options;
  options.Threads = FThreads;
  options.Engine = TNgcEngine::Auto;
  options.Progress = Calc.RowsDone;
  ComputeNgcMap(NgcView(*MainBMP), NgcView(*PatternBMP), Calc.GrayToMapByte,
                TNgcOutput{OutputBMP->ScanLine(0), OutputBMP->Width(), OutputBMP->Height(),
                           OutputBMP->Stride()},
                options);
}

void TCorrel::CalculateReference(const TCalculation& Calc) {
  const int pw = PatternBMP->Width();
  const int ph = PatternBMP->Height();

  TBitmap windowBMP;
  windowBMP.SetPixelFormat(MainBMP->PixelFormat());
  if (MainBMP->PixelFormat() == pf8bit)
    windowBMP.SetPalette(MainBMP->Palette());
  windowBMP.SetSize(pw, ph);
  TIntegerMatrix windowMatrix(pw, ph);

  const int mapHeight = OutputBMP->Height();
  for (int y = 0; y < Calc.EndY; ++y) {
    for (int x = 0; x < Calc.EndX; ++x) {
      CopyWindow(windowBMP, x, y);
      BitmapToMatrix(windowBMP, windowMatrix);
      const double r = Correlate(windowMatrix, *Calc.PatternMatrix);
      StoreMapPixel(Calc, x, y, CorrelationToByte(r));
    }
    // The rows below the last position keep the main image's pixels: final as well.
    Calc.RowsDone(y + 1 < Calc.EndY ? y + 1 : mapHeight);
  }
}

void TCorrel::CopyWindow(TBitmap& WindowBMP, int X, int Y) {
  const int pw = WindowBMP.Width();
  const int ph = WindowBMP.Height();
  // The whole window lies inside the main image, so every pixel of WindowBMP is rewritten.
  Assert(X >= 0 && Y >= 0 && X <= MainBMP->Width() - pw && Y <= MainBMP->Height() - ph);
  WindowBMP.Canvas().CopyRect(Rect(0, 0, pw, ph), MainBMP->Canvas(), Bounds(X, Y, pw, ph));
}

double TCorrel::Correlate(const TIntegerMatrix& WindowMatrix,
                          const TIntegerMatrix& PatternMatrix) const {
  const int pw = PatternBMP->Width();
  const int ph = PatternBMP->Height();

  double sxy = 0;
  for (int y = 0; y < ph; ++y)
    for (int x = 0; x < pw; ++x)
      sxy += CheckedMul(WindowMatrix[x][y], PatternMatrix[x][y]);
  double spp = 0;
  for (int y = 0; y < ph; ++y)
    for (int x = 0; x < pw; ++x)
      spp += CheckedMul(PatternMatrix[x][y], PatternMatrix[x][y]);
  double sww = 0;
  for (int y = 0; y < ph; ++y)
    for (int x = 0; x < pw; ++x)
      sww += CheckedMul(WindowMatrix[x][y], WindowMatrix[x][y]);

  double result;
  if (spp == 0 || sww == 0) {
    result = sxy; // a flat pattern or window: no correlation, and Sxy is 0
  } else {
    const long double root =
        std::sqrt(static_cast<long double>(spp) * static_cast<long double>(sww));
    result = static_cast<double>(static_cast<long double>(sxy) / root);
  }
  // NaN passes, as the comparison with it is false.
  Assert(!(result < -1.0 || result > 1.0));
  return result;
}

void TCorrel::StoreMapPixel(const TCalculation& Calc, int X, int Y, std::uint8_t Gray) {
  if (Calc.MapIs8Bit)
    OutputBMP->ScanLine(Y)[X] = Calc.GrayToMapByte[Gray];
  else
    OutputBMP->Canvas().SetPixels(X, Y, RGB(Gray, Gray, Gray));
}
