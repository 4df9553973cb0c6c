#pragma once
// The correlation engine: the normalized grayscale correlation of a pattern at every position
// of a main image, painted as a map of gray levels (255 = identical up to brightness and
// contrast, 128 = unrelated, 0 = inverse).

#include "Graphics.h"
#include "Views.h"
#include "ngcFastCorrel.h"

#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

// How CalculateNGC computes the coefficients. Every engine gives the same map, byte for byte.
enum TCorrelEngine {
  ceReference, // window by window, the definition as written (TNgcEngine::Reference); slow
  ceAuto,      // the fastest exact engine for the sizes at hand (running sums, FFT or SIMD)
};

// The pixels of an 8-bit bitmap as the engine reads them.
TNgcImage NgcView(const TBitmap& Bitmap);

class TCorrel {
public:
  TCorrel();
  virtual ~TCorrel() = default;
  TCorrel(const TCorrel&) = delete;
  TCorrel& operator=(const TCorrel&) = delete;

  // The main image, the pattern and the correlation map (written by CalculateNGC).
  std::unique_ptr<TBitmap> MainBMP;
  std::unique_ptr<TBitmap> PatternBMP;
  std::unique_ptr<TBitmap> OutputBMP;

  // Load the file as an 8-bit gray image (LoadGraphicGrayInto) into MainBMP / PatternBMP;
  // errors of the loader reach the caller unchanged and leave the bitmap as it was.
  void LoadMain(const QString& AGraphFile);
  void LoadPattern(const QString& AGraphFile);

  // The pattern's full width and height.
  int BorderW() const { return PatternBMP->Width(); }
  int BorderH() const { return PatternBMP->Height(); }

  // Computes the map into OutputBMP: a copy of MainBMP whose pixel (x, y), for 0 <= x <= MW - PW
  // and 0 <= y <= MH - PH, holds the gray level of the coefficient of the PW x PH window whose
  // top-left corner is (x, y), stored as the nearest entry of the main image's palette. Only
  // windows wholly inside the main image are compared: the last PW - 1 columns and PH - 1 rows
  // keep the main image's pixels, and a pattern wider or taller than the main image leaves the
  // map a copy of it.
  // Preview, when given, is shown a copy of the map and repainted whenever more than 400 ms
  // have passed since the start or the last repaint.
  // Errors: a pattern (or, at the first window, a main image) that is not pf8bit raises
  // EAssertionFailed "The input image must be pf8bit!"; an empty pattern raises "The input
  // image is empty!". OutputBMP keeps what was written until the error.
  void CalculateNGC(IImageView* Preview = nullptr);

  // Measures the FFT plans CalculateNGC would run on the images loaded now and keeps them for
  // this and later processes (PlanNgcMap): an explicit step that costs up to a few seconds once
  // per size, after which calculations of that size run faster. False when the calculation would
  // use no FFT (or the images are not 8-bit).
  bool MeasureFftPlans();

  TCorrelEngine Engine() const { return FEngine; }
  void SetEngine(TCorrelEngine Value) { FEngine = Value; }

  // Worker threads of the fast engine, the calling thread included; 0 (the default) takes the
  // process-wide setting, which is the processor count unless changed. The map does not depend
  // on it. A value outside 0..NgcMaxThreads (256) raises ERangeError.
  int Threads() const { return FThreads; }
  void SetThreads(int Value);

  // Called on the calculating thread as rows of the map become final (rows done, rows to do;
  // the last call, when there was anything to compute, passes the map's height); may be empty.
  // Lets a caller show progress; it must not touch OutputBMP.
  std::function<void(int RowsDone, int RowsTotal)> OnProgress;

  // A flag that stops the calculation when set (from any thread): CalculateNGC then raises
  // ENgcCancelled, with OutputBMP half written. Null (the default) for none.
  void SetCancel(const std::atomic<bool>* Flag) { FCancel = Flag; }

  // Where CalculateNGC writes the score of every position as well (TNgcScores, in the same
  // pass); none while Bits is null (the default). Its size must be the position range of the
  // images the calculation runs on (0 x 0 when the pattern does not fit).
  void SetScoreTarget(const TNgcScores& Target) { FScoreTarget = Target; }
  // Or where the scores go tile by tile, without a score target (TNgcOptions::ScoreTiles).
  void SetScoreTiles(std::function<void(const TNgcScoreTile&)> Tiles) {
    FScoreTiles = std::move(Tiles);
  }

  // Where CalculateNGC and MeasureFftPlans read the main image from in place of MainBMP: gray
  // levels in the caller's memory (the pixel bytes of a bitmap with GrayRamp256, which
  // the map then has), kept alive and unchanged while they run; read, never copied. A view of no
  // pixels (the default) reads MainBMP.
  void SetMainView(const TNgcImage& View) { FMainView = View; }
  // The main image they read: the view, or MainBMP's pixels.
  TNgcImage MainView() const { return FMainView.Bits ? FMainView : NgcView(*MainBMP); }

  // For a main image still being written on another thread: Wait(Rows) returns once its top
  // Rows rows are final, or raises (TNgcOptions::WaitForMainRows). MainBMP must then have its
  // size, format and palette already; CalculateNGC fills all of OutputBMP, the bytes beside the
  // positions from the image as its rows come. Empty (the default) for an image that is whole.
  void SetMainRows(std::function<void(int Rows)> Wait) { FMainRows = std::move(Wait); }

  // Told(Rows) whenever more top rows of OutputBMP are final during CalculateNGC, last with its
  // height (TNgcOptions::RowsFinal), when it makes the map. Empty (the default): not told.
  void SetMapRowsFinal(std::function<void(int Rows)> Told) { FMapRowsFinal = std::move(Told); }

  // False: CalculateNGC computes the scores of SetScoreTarget (or SetScoreTiles) alone, and
  // OutputBMP is left as it is (for a caller that wants the scores, not the map; not with the
  // reference engine, which always makes the map).
  void SetMapWanted(bool Wanted) { FMapWanted = Wanted; }

  // The millisecond tick count the preview throttle reads; GetTickCount unless replaced (tests
  // drive the throttle through it).
  void SetTickSource(std::function<std::uint32_t()> Source);

private:
  // OutputBMP := a copy of MainBMP (size, formats, palette, pixels), in its own buffer when
  // that already has the size and format.
  void CopyMainIntoMap();
  // The same without the pixels, for a calculation that writes them all (a fresh buffer's pages
  // stay untouched until then); CopyMainIntoMap is this and the pixels.
  void PrepareMap();
  // Raises what the first window would: a window has the main image's pixel format, and the
  // mean of one that is not pf8bit fails.
  void CheckWindowFormat() const;

  TCorrelEngine FEngine = ceAuto;
  int FThreads = 0;
  TNgcScores FScoreTarget;
  std::function<void(const TNgcScoreTile&)> FScoreTiles;
  TNgcImage FMainView;
  bool FMapWanted = true;
  const std::atomic<bool>* FCancel = nullptr;
  std::function<void(int)> FMainRows;
  std::function<void(int)> FMapRowsFinal;
  std::function<std::uint32_t()> FTickCount;
};
