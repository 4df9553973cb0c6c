#pragma once
// The correlation map computed fast and exactly on raw 8-bit buffers.
//
// For every position (x, y) with 0 <= x <= MW - PW and 0 <= y <= MH - PH the window is the
// PW x PH block whose top-left corner is (x, y), wholly inside the main image (no position when
// the pattern is wider or taller than the main image). Both means are
// Sum / n rounded half to even (n = PW * PH), the coefficient is
// Sxy / sqrt(Spp * Sww) in 80-bit extended precision stored as a double (Sxy itself, which is
// then 0, for a flat pattern or window), and the byte written at (x, y) is
// Lut[nearbyint(r * 127.5 + 127.5)]. Every other byte of the map keeps what the caller put there.
//
// The map is the same byte for byte whichever engine and thread count computes it: window sums
// come from running sums, the cross-correlation sum is an exact integer (FFT in double precision
// with a checked rounding bound, or integer SIMD dot products), and the 80-bit formula is
// evaluated wherever the fast double computation lies too close to a rounding boundary.
//
// Nothing here uses Qt objects; worker threads never touch the caller's objects. Errors are
// raised on the calling thread.

#include "Errors.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

// Read-only view of an 8-bit image: row y starts at Bits + y * Stride.
struct TNgcImage {
  const uint8_t* Bits = nullptr;
  int Width = 0;
  int Height = 0;
  ptrdiff_t Stride = 0;
};

// The map to write; same size as the main image, pre-filled by the caller. Bits may be null
// when scores are asked for (TNgcOptions::Scores) and no map: the scores alone are computed
// (not by the reference engine).
struct TNgcOutput {
  uint8_t* Bits = nullptr;
  int Width = 0;
  int Height = 0;
  ptrdiff_t Stride = 0;
};

// The scores to write beside the map: one 32-bit float per position, row y of the positions
// starting at Bits + y * Stride. Width x Height is the position range (MW - PW + 1) x
// (MH - PH + 1), or 0 x 0 when the pattern does not fit.
//
// The score of a position is the correlation coefficient with exact means,
//   r = (n Spw - Sp Sw) / sqrt((n Spp - Sp^2) (n Sww - Sw^2)),
// sums over the pattern p and the window w of n pixels; 0 for a flat pattern or window. It is
// taken from the same exact integer sums as the map (no rounded mean enters it) and agrees with a
// float64 computation within 1e-7 before it is stored as a float.
struct TNgcScores {
  float* Bits = nullptr;
  int Width = 0;
  int Height = 0;
  ptrdiff_t Stride = 0;
};

// The scores of one tile of positions, as TNgcOptions::ScoreTiles receives them: Width x Height
// positions from (X, Y), rows Stride floats apart.
struct TNgcScoreTile {
  int X = 0, Y = 0, Width = 0, Height = 0;
  const float* Scores = nullptr;
  ptrdiff_t Stride = 0;
};

enum class TNgcEngine {
  Auto,      // the faster of Direct and Fft for the sizes at hand
  Direct,    // integer dot products per position (SIMD when the processor has it)
  Fft,       // overlap-save FFT tiles (falls back to Direct where the rounding bound fails)
  Reference, // one window at a time, the definition as written; slow, for checks
};

// The most threads one calculation runs: far more than the processors of the machines it is
// meant for, while a mistaken huge setting cannot start thousands of threads, each with its own
// buffers. Settings above it are refused where they are made (TCorrel::SetThreads, tarn-match
// --threads); the engine caps what reaches it.
constexpr int NgcMaxThreads = 256;

struct TNgcOptions {
  // Worker threads including the calling one (capped at NgcMaxThreads); 0 takes
  // NgcDefaultThreads().
  int Threads = 0;
  TNgcEngine Engine = TNgcEngine::Auto;
  // Called on the calling thread only, while no worker writes to the map, with the number of
  // top rows of the map that are final; then the caller may copy the map for a preview. The
  // last call, after the final tile, passes the map's height. May be empty.
  std::function<void(int RowsDone)> Progress;
  // Shortest time between two Progress calls (the caller applies its own throttle on top).
  // Each call pauses the workers until the tiles in progress are done, so calls cost time.
  int ProgressIntervalMs = 250;
  // Set (from any thread) to stop the calculation: read before every tile (every row of the
  // reference engine); the calculation then ends with ENgcCancelled, the map half written. May be
  // null.
  const std::atomic<bool>* Cancel = nullptr;
  // Where the scores go as well, in the same pass (same tiles, progress and cancel); no scores
  // when Bits is null. The map is the same with or without them.
  TNgcScores Scores;
  // For a caller that reads the scores tile by tile rather than keeping them all (Scores.Bits
  // null; the map bytes as the options ask): called once for every tile of positions, on the
  // thread that computed it and while the tile is still in its cache, from several threads at
  // once. The tiles cover the position range once; they lie in bands (the tiles of a band share
  // their top row and height). The scores are the worker's buffer, reused after the call. May be
  // empty.
  std::function<void(const TNgcScoreTile&)> ScoreTiles;
  // For a main image whose rows are still being written (by a decoder on another thread): called
  // on any thread of the calculation before it reads rows of the main image, with how many rows
  // from the top it needs; returns once they are final, or raises to end the calculation. Its
  // last call asks for every row. Empty when the whole image is there.
  std::function<void(int Rows)> WaitForMainRows;
  // For a caller that takes the map's rows away while the rest is computed (writes them to a
  // file): called with how many top rows of the map are final whenever that number grows, one
  // call at a time, from whichever thread finished the tiles that made them final; the last call
  // passes the map's height. Raising ends the calculation. May be empty.
  std::function<void(int Rows)> RowsFinal;
  // The map's bytes outside the positions (the last PW - 1 columns of each row of positions, the
  // last PH - 1 rows) are the main image's: true lets the calculation copy them itself, each
  // band's beside its tiles, so that the caller need not copy the whole image into the map first
  // (and the threads that write the map's pages are the ones that bring them in). False: the
  // caller did.
  bool CopyMargins = false;
};

// A calculation stopped through TNgcOptions::Cancel.
class ENgcCancelled : public Exception {
public:
  ENgcCancelled() : Exception(QStringLiteral("The calculation was cancelled")) {}
  QString ClassName() const override { return QStringLiteral("ENgcCancelled"); }
};

// Raises ENgcCancelled when Cancel is set.
inline void CheckNgcCancel(const std::atomic<bool>* Cancel) {
  if (Cancel && Cancel->load(std::memory_order_relaxed))
    throw ENgcCancelled();
}

// Threads used when TNgcOptions::Threads is 0: the setting, or the processor count when unset.
int NgcDefaultThreads();
// 0 restores the processor count.
void SetNgcDefaultThreads(int Threads);

// Computes the correlation map of Pattern over Main into Out (see above), and the scores into
// Options.Scores when asked for (their size must then be the position range).
// Errors: an empty pattern raises EAssertionFailed "The input image is empty!"; a pattern
// area beyond 32 bits raises EIntOverflow; inconsistent buffers raise EAssertionFailed; a
// coefficient outside -1..1 raises EAssertionFailed and a byte outside 0..255 ERangeError
// (neither can arise from byte-valued pixels).
void ComputeNgcMap(const TNgcImage& Main, const TNgcImage& Pattern, const uint8_t Lut[256],
                   const TNgcOutput& Out, const TNgcOptions& Options = {});

// Frees the buffers kept between calculations for the next one (those of the worker threads and
// of the pattern's spectrum): for a process that calculates no more, or not soon. Calculations
// running meanwhile keep theirs until they end.
void ReleaseNgcBuffers();

// FFT plans: a calculation takes them from the wisdom kept in the user's cache folder
// ($XDG_CACHE_HOME or ~/.cache, tarn-matcher/fftw-wisdom) or, for sizes the wisdom lacks, from
// the plans that come with the program or the planner's estimate. Plans measured on this machine
// run as fast or faster; measuring them costs from a fraction of a second to a few seconds per
// size, once: this measures the plans that ComputeNgcMap would run
// for these images and options (nothing when it would not use FFTs) and keeps them in the
// wisdom file for this and every later process. True when measured plans are now at hand.
bool PlanNgcMap(const TNgcImage& Main, const TNgcImage& Pattern, const TNgcOptions& Options = {});

// Pieces of the definition, for callers that evaluate single positions.

// Round(Value * 127.5 + 127.5) in extended precision, ties to even: -1 gives 0, 0 gives 128,
// 1 gives 255. A result outside 0..255 (or a NaN) raises ERangeError.
std::uint8_t CorrelationToByte(double Value);
// The same mapping without raising: -1 where CorrelationToByte raises. Safe on worker threads.
int CorrelationLevel(double Value) noexcept;

// Sum / Count rounded to the nearest whole number, ties to even (Count > 0, Sum >= 0).
int64_t NgcRoundedMean(int64_t Sum, int64_t Count);
// Sxy / sqrt(Spp * Sww) in extended precision stored as a double; Sxy when Spp or Sww is 0.
// Raises EAssertionFailed outside -1..1.
double NgcCoefficient(double Sxy, double Spp, double Sww);
// The gray level (before the lut) of position (X, Y), computed from the window as written:
// zero-mean copies of window and pattern, three sums, NgcCoefficient and CorrelationToByte.
// The window must lie inside the main image (EAssertionFailed otherwise).
uint8_t NgcReferenceValue(const TNgcImage& Main, const TNgcImage& Pattern, int X, int Y);
