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

void TCorrel::CalculateNGC(IImageView* Preview) {
  std::uint32_t lastRefresh = FTickCount();

  CopyMainIntoMap();

  const int pw = PatternBMP->Width();
  const int ph = PatternBMP->Height();
  TIntegerMatrix patternMatrix(pw, ph);
  BitmapToMatrix(*PatternBMP, patternMatrix);

  TCalculation calc;
  calc.PatternMatrix = &patternMatrix;
  calc.MarginW = static_cast<int>(std::trunc(pw / 2.0));
  calc.MarginH = static_cast<int>(std::trunc(ph / 2.0));
  calc.EndX = CheckedSub(MainBMP->Width(), calc.MarginW);
  calc.EndY = CheckedSub(MainBMP->Height(), calc.MarginH);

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
  calc.RowsDone = [&](int rowsDone) {
    if (OnProgress)
      OnProgress(rowsDone, mapHeight);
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
  if (Calc.MarginW >= Calc.EndX || Calc.MarginH >= Calc.EndY)
    return; // no position to compute: the map stays a copy of the main image
  auto view = [](const TBitmap& Bitmap) {
    return TNgcImage{Bitmap.ScanLine(0), Bitmap.Width(), Bitmap.Height(), Bitmap.Stride()};
  };
  TNgcOptions options;
  options.Threads = FThreads;
  options.Engine = TNgcEngine::Auto;
  options.Progress = Calc.RowsDone;
  ComputeNgcMap(view(*MainBMP), view(*PatternBMP), Calc.GrayToMapByte,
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

  for (int y = Calc.MarginH; y < Calc.EndY; ++y) {
    for (int x = Calc.MarginW; x < Calc.EndX; ++x) {
      CopyWindow(windowBMP, x, y);
      BitmapToMatrix(windowBMP, windowMatrix);
      const double r = Correlate(windowMatrix, *Calc.PatternMatrix);
      StoreMapPixel(Calc, x, y, CorrelationToByte(r));
    }
    Calc.RowsDone(y + 1);
  }
}

void TCorrel::CopyWindow(TBitmap& WindowBMP, int X, int Y) {
  const int mw = MainBMP->Width();
  const int mh = MainBMP->Height();
  Assert(X >= 0 && X < mw && Y >= 0 && Y < mh);
  const int pw = WindowBMP.Width();
  const int ph = WindowBMP.Height();
  // The copy below takes only the part inside the main image; what lies past the right or
  // bottom edge reads as 0, not as whatever the previous window left there.
  if (X > mw - pw || Y > mh - ph) {
    const std::size_t rowBytes = std::size_t(TBitmap::BytesPerLine(pw, WindowBMP.PixelFormat()));
    for (int row = 0; row < ph; ++row)
      std::memset(WindowBMP.ScanLine(row), 0, rowBytes);
  }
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
