#include "ngcCorrel.h"

#include "Errors.h"
#include "Ticks.h"
#include "cGraphLoader.h"
#include "cGraphUtilGray.h"
#include "ngcFastCorrel.h"

#include <cstring>

namespace {

// A repaint of the preview is due when more than this has passed since the last one.
constexpr std::uint32_t PreviewRefreshMs = 400;

} // namespace

TNgcImage NgcView(const TBitmap& Bitmap) {
  return TNgcImage{Bitmap.Empty() ? nullptr : Bitmap.ScanLine(0), Bitmap.Width(), Bitmap.Height(),
                   Bitmap.Stride()};
}

TCorrel::TCorrel()
    : MainBMP(std::make_unique<TBitmap>()), PatternBMP(std::make_unique<TBitmap>()),
      OutputBMP(std::make_unique<TBitmap>()), FTickCount(GetTickCount) {}

void TCorrel::LoadMain(const QString& AGraphFile) {
  LoadGraphicGrayInto(AGraphFile, MainBMP.get());
}

void TCorrel::LoadPattern(const QString& AGraphFile) {
  LoadGraphicGrayInto(AGraphFile, PatternBMP.get());
}

void TCorrel::SetThreads(int Value) {
  RangeCheck(Value, 0, NgcMaxThreads);
  FThreads = Value;
}

void TCorrel::SetTickSource(std::function<std::uint32_t()> Source) {
  FTickCount = Source ? std::move(Source) : std::function<std::uint32_t()>(GetTickCount);
}

bool TCorrel::MeasureFftPlans() {
  const bool mainGray = FMainView.Bits || (MainBMP->PixelFormat() == pf8bit && !MainBMP->Empty());
  if (FEngine == ceReference || !mainGray || PatternBMP->PixelFormat() != pf8bit ||
      PatternBMP->Empty())
    return false;
  TNgcOptions options;
  options.Threads = FThreads;
  return PlanNgcMap(MainView(), NgcView(*PatternBMP), options);
}

void TCorrel::CalculateNGC(IImageView* Preview) {
  std::uint32_t lastRefresh = FTickCount();

  const bool map = FMapWanted || FEngine == ceReference || (!FScoreTarget.Bits && !FScoreTiles);
  // A preview shows the map over the image while it grows: the image is copied into it first.
  // Otherwise the calculation copies the bytes beside the positions itself, band by band, and
  // the map's pages come in on the threads that write them.
  // A main image still being decoded (which is gray) is never copied whole.
  const bool mainGray = FMainView.Bits || MainBMP->PixelFormat() == pf8bit;
  const bool marginsByEngine = map && (FMainRows || (mainGray && !Preview));
  if (marginsByEngine)
    PrepareMap();
  else if (map)
    CopyMainIntoMap();
  // The pattern's mean is the first thing computed: a pattern that is not pf8bit, or has no
  // pixels, fails here, before any window is compared.
  AverageBrightness(*PatternBMP);

  // Every window that lies wholly inside the main image, stored at its top-left corner; a
  // window reaching past an edge would be compared with pixels that are not there.
  const TNgcImage main = MainView();
  const int endX = CheckedSub(main.Width, BorderW()) + 1;
  const int endY = CheckedSub(main.Height, BorderH()) + 1;
  if (endX <= 0 || endY <= 0) {
    if (FMainRows)
      FMainRows(main.Height);
    if (marginsByEngine)
      CopyMainIntoMap();
    return; // no position to compute: the map stays a copy of the main image
  }
  CheckWindowFormat();

  // The canvas would look up the nearest palette entry for every pixel; the answer depends only
  // on the gray level, so it is looked up once per level.
  std::uint8_t grayToMapByte[256];
  const TPalette& palette = OutputBMP->Palette();
  for (int b = 0; b < 256; ++b)
    grayToMapByte[b] = static_cast<std::uint8_t>(
        palette.NearestIndex(std::uint8_t(b), std::uint8_t(b), std::uint8_t(b)));

  TNgcOptions options;
  options.Threads = FThreads;
  options.Cancel = FCancel;
  options.Scores = FScoreTarget;
  options.ScoreTiles = FScoreTiles;
  options.WaitForMainRows = FMainRows;
  options.CopyMargins = marginsByEngine;
  if (map)
    options.RowsFinal = FMapRowsFinal;
  if (FEngine == ceReference) {
    options.Engine = TNgcEngine::Reference;
    options.ProgressIntervalMs = 0; // a step after every row: the preview throttle decides
  }
  const int mapHeight = main.Height;
  options.Progress = [&](int RowsDone) {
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
  ComputeNgcMap(main, NgcView(*PatternBMP), grayToMapByte,
                map ? TNgcOutput{OutputBMP->ScanLine(0), OutputBMP->Width(), OutputBMP->Height(),
                                 OutputBMP->Stride()}
                    : TNgcOutput{nullptr, main.Width, main.Height, 0},
                options);
}

void TCorrel::CopyMainIntoMap() {
  PrepareMap();
  TBitmap& map = *OutputBMP;
  if (FMainView.Bits) {
    const TNgcImage& view = FMainView;
    for (int y = 0; y < view.Height; ++y)
      std::memcpy(map.ScanLine(y), view.Bits + y * view.Stride, std::size_t(view.Width));
    return;
  }
  const TBitmap& source = *MainBMP;
  if (&source != &map && !source.Empty())
    std::memcpy(map.Bits(), source.Bits(), std::size_t(source.Stride()) * source.Height());
}

void TCorrel::PrepareMap() {
  TBitmap& map = *OutputBMP;
  if (FMainView.Bits) {
    const TNgcImage& view = FMainView;
    Assert(
        view.Width > 0 && view.Height > 0 && view.Stride >= view.Width,
        QStringLiteral("An image given as pixels must have pixels, in rows that do not overlap"));
    if (map.Width() != view.Width || map.Height() != view.Height || map.PixelFormat() != pf8bit) {
      TBitmap fresh;
      fresh.SetPixelFormat(pf8bit);
      fresh.SetSize(view.Width, view.Height);
      map.Swap(fresh);
    }
    map.SetPalette(GrayRamp256());
    return;
  }
  const TBitmap& source = *MainBMP;
  if (&source == &map)
    return;
  // A map of the same size and format, as the previous calculation leaves it, is kept: a fresh
  // buffer's pages would have to be faulted in again (some 10 ms for a 4096 x 4096 image, as long
  // as the rest of a fast calculation).
  if (map.Width() != source.Width() || map.Height() != source.Height() ||
      map.PixelFormat() != source.PixelFormat() || map.Stride() != source.Stride()) {
    TBitmap fresh;
    fresh.SetPixelFormat(source.PixelFormat());
    fresh.SetSize(source.Width(), source.Height());
    map.Swap(fresh);
  }
  map.SetAlphaFormat(source.AlphaFormat());
  map.SetPalette(source.Palette());
}

void TCorrel::CheckWindowFormat() const {
  if (!FMainView.Bits && MainBMP->PixelFormat() != pf8bit)
    AverageBrightness(*MainBMP);
}
