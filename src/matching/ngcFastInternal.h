#pragma once
// Internals of the fast correlation engine, shared by its source files and its tests.

#include "ngcFastCorrel.h"

#include <QString>

#include <fftw3.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace ngcfast {

// ---- The definition, one window at a time (ngcReference.cpp): the checks of the inputs, the
// exact pieces, usable from workers, and the reference engine.

// Faults raised inside workers (no Qt there); the calling thread turns them into errors.
enum class TFault { CoefficientRange, ByteRange };
struct TFaultError {
  TFault Kind;
};
// The definition's error for a fault: EAssertionFailed for a coefficient outside -1..1,
// ERangeError for a level outside 0..255.
[[noreturn]] void RaiseFault(TFault Kind);

// Row Y of the image.
inline const uint8_t* Row(const TNgcImage& Image, int Y) {
  return Image.Bits + static_cast<ptrdiff_t>(Y) * Image.Stride;
}
// EAssertionFailed for a negative size, or for rows that cannot be read.
void CheckImage(const TNgcImage& Image);
// The pattern's area, after CheckImage: EAssertionFailed "The input image is empty!" for a
// pattern without pixels, EIntOverflow for an area beyond 32 bits.
int64_t PatternArea(const TNgcImage& Pattern);

// Sum / Count rounded to the nearest whole number, ties to even (Count > 0, Sum >= 0; unchecked,
// NgcRoundedMean checks).
inline int64_t ExactRoundedMean(int64_t Sum, int64_t Count) {
  const int64_t quotient = Sum / Count, twice = 2 * (Sum % Count);
  return twice > Count || (twice == Count && (quotient & 1) != 0) ? quotient + 1 : quotient;
}
// Sxy / sqrt(Spp * Sww) in extended precision stored as a double (Sxy when Spp or Sww is 0).
// Throws TFaultError outside -1..1.
double ExactCoefficient(double Sxy, double Spp, double Sww);
// nearbyint(r * 127.5 + 127.5) of that coefficient. Throws TFaultError where the definition
// raises an error.
int ExactLevel(double Sxy, double Spp, double Sww);
// The score (TNgcScores) of one position from its exact sums: N the area; Sxy and Sww the sums
// of (p - mp)(w - mw) and (w - mw)^2 about any whole numbers mp and mw; Dp = Sp - N mp and
// Dw = Sw - N mw; DenP = N Spp - Dp^2, Spp the pattern's sum of (p - mp)^2. With
// Cxy = N Sxy - Dp Dw and Cww = N Sww - Dw^2 the score is Cxy / sqrt(DenP Cww), which are the
// definition's n Spw - Sp Sw and n Sww - Sw^2 without their cancellation: every term stays below
// 2^53 for patterns of up to 860 x 860 pixels (exact up to the last division), and beyond the
// rounding of those terms moves the score by less than 1e-7 even for the largest pattern areas.
// 0 for a flat pattern or window (DenP or Cww 0); clamped to -1..1.
inline double ExactScore(double N, double Sxy, double Sww, double Dp, double Dw, double DenP) {
  const double cww = N * Sww - Dw * Dw;
  if (!(cww > 0.0) || !(DenP > 0.0))
    return 0.0;
  const double r = (N * Sxy - Dp * Dw) / std::sqrt(DenP * cww);
  return r > 1.0 ? 1.0 : r < -1.0 ? -1.0 : r;
}

// The map window by window (TNgcEngine::Reference): every position of Out that a window fits
// (and its score, when Options.Scores asks for them), after the checks of ComputeNgcMap.
// Options.Progress is called as TNgcOptions says, up to the row before the last; the caller reports
// the last one with the rows below it.
void ComputeReferenceMap(const TNgcImage& Main, const TNgcImage& Pattern, const uint8_t* Lut,
                         const TNgcOutput& Out, const TNgcOptions& Options);

// ---- Normalisation: sums of one row of positions to map bytes.

// So many squares (or products) of bytes add up to less than 2^31: (2^31 - 1) / 255^2, rounded
// down. A column sum of squares of up to this many rows, and a row of products of up to this
// many columns, fits a signed 32-bit integer.
constexpr int MaxByteProductsInt32 = 33025;

// How far (in units of the value r * 127.5 + 127.5) the double computation may lie from the
// extended one. The double path's error is below 1100 * 2^-53 (about 1.3e-13, see
// ngcFastCorrel.cpp); anything within this bound of a tie k + 0.5, or of 0 or 255 where the
// coefficient reaches +-1, is recomputed exactly.
constexpr double LevelSlack = 0x1p-30;
// The same for the AVX-512 normalisation, which takes 1 / sqrt(Sww) from VRSQRT14PD (relative
// error below 2^-14 by the instruction's definition) refined by one Newton step: relative error
// at most 1.5 * 2^-28 + 2^-43 + 6 * 2^-53 < 5.6e-9, so |v - exact| < 127.5 * 5.7e-9 + 260 * 2^-53
// < 7.3e-7, and 2^-16 (1.5e-5) leaves a factor 20.
constexpr double LevelSlackRsqrt = 0x1p-16;

struct TNormConst {
  double N;     // pattern area
  double InvN;  // 1 / N (rounded; the mean is corrected with integers)
  double Mp;    // pattern mean
  double Sp;    // pattern sum
  double Spp;   // sum of (p - mp)^2, > 0
  double Scale; // 127.5 / sqrt(Spp)
  double A, C;  // Swp = K + A * Sw + C, K being what the cross-correlation kernel delivered
  const uint8_t* Lut;
  double Dp;   // for the scores: Sp - N * Mp
  double DenP; // N * Spp - Dp^2
};

// Sw, Sq: window sums of w and w^2; K: kernel values; all exact integers held in doubles.
// Writes Count bytes to Out. Returns the number of positions recomputed exactly.
int NormalizeRow(const TNormConst& Norm, const double* Sw, const double* Sq, const double* K,
                 int Count, uint8_t* Out);

// The scores (ExactScore) of the same row: Count floats to Out.
void ScoreRow(const TNormConst& Norm, const double* Sw, const double* Sq, const double* K,
              int Count, float* Out);
// For patterns of one size scored over the same windows: where SharedRootsUsable, WindowRoots
// makes a factor of each window once (Y, Count values) and ScoreRowShared the scores of each
// pattern from it, the same as ScoreRow's.
bool SharedRootsUsable();
void WindowRoots(const TNormConst& Norm, const double* Sw, const double* Sq, int Count, double* Y);
void ScoreRowShared(const TNormConst& Norm, const double* Sw, const double* Sq, const double* Y,
                    const double* K, int Count, float* Out);
// NormalizeRow and ScoreRow of one row in one pass where that is faster; the same bytes and
// scores.
int NormalizeScoreRow(const TNormConst& Norm, const double* Sw, const double* Sq, const double* K,
                      int Count, uint8_t* Out, float* Scores);

// Window sums of one row of positions from column sums (each below 2^31): Sw[x] = sum of
// ColS[x .. x + PW - 1], Sq likewise from ColQ, for x < TW.
void WindowSums(const int32_t* ColS, const int32_t* ColQ, int PW, int TW, double* Sw, double* Sq);

// The same fused with the window sums of each position from 32-bit column sums (each column a
// sum of at most MaxByteProductsInt32 rows): FusedSumsUsable tells when SumsNormalizeRow may be
// called, which takes the sums in wrapping 32-bit arithmetic (exact while 255^2 * n < 2^32).
constexpr int64_t FusedMaxArea = 66051;
bool FusedSumsUsable(int PH, int64_t N);
int SumsNormalizeRow(const TNormConst& Norm, const int32_t* ColS, const int32_t* ColQ, int PW,
                     const double* K, int Count, uint8_t* Out, float* Scores = nullptr);
// The same with the kernel values as unsigned 32-bit integers (the tile kernel's). Both write
// the scores of the row (ScoreRow) to Scores as well when it is given.
int SumsNormalizeRow(const TNormConst& Norm, const int32_t* ColS, const int32_t* ColQ, int PW,
                     const uint32_t* K, int Count, uint8_t* Out, float* Scores = nullptr);
// ColS[x] += Add[x] - Sub[x], ColQ[x] += Add[x]^2 - Sub[x]^2 (Sub may be null: nothing leaves).
void UpdateColumns(int32_t* ColS, int32_t* ColQ, const uint8_t* Add, const uint8_t* Sub, int Cols);

// ---- SIMD levels for the direct kernels and the normalisation.
// Amx: AVX-512 VNNI plus the tile matrix unit (AMX-INT8), which the kernel must have granted the
// process; the normalisation then runs the AVX-512 code.
enum class TSimdLevel { Scalar = 0, Sse2 = 1, Avx2 = 2, Avx512Vnni = 3, Amx = 4 };
TSimdLevel DetectedSimdLevel();
// The level in use: the detected one, lowered by ForceSimdLevel (tests compare the levels).
TSimdLevel ActiveSimdLevel();
void ForceSimdLevel(TSimdLevel Level);
void ResetSimdLevel();
// Test hook: the tile kernel runs with the tile unit emulated in portable code (its packing,
// layers, blocks and sums as on the unit, the tile multiplications done one product at a time),
// and the direct path uses it whatever the level, so that its logic is checked on processors
// without the unit. The normalisation keeps the active level. Not for concurrent use.
void SetAmxEmulation(bool On);
bool AmxEmulation();
// The level of the direct kernels: Amx under the emulation, else the active level.
TSimdLevel DirectKernelLevel();
// "amx", "avx512vnni", "avx2", "sse2" or "scalar", as the engine descriptions name the levels.
const char* SimdLevelName(TSimdLevel Level);

// ---- Direct cross-correlation kernels.

// Largest pattern area for the 32-bit kernels: |sum w * (p - offset)| < 2^31.
constexpr int64_t SimdMaxArea = 32768;
// The same for the tile kernel, which sums unsigned bytes into wrapping 32-bit accumulators
// read back as unsigned: exact while 255 * 255 * n < 2^32.
constexpr int64_t AmxMaxArea = 66051;
// Output positions per inner block; tile widths are padded to a multiple of it.
constexpr int DirectBlock = 64;

// One 64-byte row of a tile operand.
struct alignas(64) TTileRow {
  uint8_t B[64];
};

// The pattern packed for one kernel: per pattern row, Groups 32-bit words of Lanes bytes
// (pairs of 16-bit values for the madd kernels, quads of signed bytes p - 128 for VNNI).
// The tile kernel (Amx) multiplies 16 x 64 blocks of pattern bytes by 64 x 16 blocks of window
// bytes: a word of the window operand holds Lanes columns of RowsPerWord consecutive rows, a
// chunk covers 64 / RowsPerWord pattern columns, and Table holds, for every shift of the
// pattern against a block of 16 output rows, the 16 pattern rows that meet it.
struct TDirectPattern {
  TSimdLevel Level = TSimdLevel::Scalar;
  int PW = 0, PH = 0;
  int Lanes = 1;  // pattern columns per word: 1 (scalar), 2 (madd), 4 (VNNI), 4 / RowsPerWord
  int Groups = 0; // words per pattern row (Amx: Groups * Lanes columns cover every chunk)
  int Offset = 0; // the kernel sums w * (p - Offset)
  std::vector<int32_t> Packed;
  std::vector<uint8_t> Bytes; // the raw pattern, for the scalar kernel
  // Amx only
  int RowsPerWord = 1;         // 1, 2 or 4
  int Chunks = 0;              // pattern columns / (64 / RowsPerWord), rounded up
  int TableTop = 0;            // Table row of pattern row j shifted by 0 is TableTop - j
  std::vector<TTileRow> Table; // (rows) x Chunks tile rows
};
TDirectPattern PackDirectPattern(const TNgcImage& Pattern, TSimdLevel Level);

// Scratch of one worker for the direct kernels.
struct TDirectScratch {
  std::vector<uint32_t> Expanded;
};

// The tile kernel's cost in tile multiplications per 16 x 16 block of output positions (for the
// engine's choice of path).
int AmxProductsPerBlock(int PW, int PH);

// Region: rows of the main image with zeros outside it; row r of the tile reads region rows
// r .. r + PH - 1, and column c reads region columns c .. c + PW - 1. The region must hold
// TW rounded up to DirectBlock plus Groups * Lanes + 4 readable bytes per row.
// Writes K[r * KStride + c] = sum w * (p - Offset) for r < TH, c < TW; rows of K must have room
// for TW rounded up to DirectBlock (whole blocks are stored).
void DirectTile(const TDirectPattern& Pattern, const uint8_t* Region, ptrdiff_t RegionStride,
                int TH, int TW, double* K, ptrdiff_t KStride, TDirectScratch& Scratch);
// The same for the tile kernel (Level Amx): K holds the sums modulo 2^32, exact as unsigned
// values (see AmxMaxArea), and must have room for TH rounded up to 32 rows.
void DirectTileAmx(const TDirectPattern& Pattern, const uint8_t* Region, ptrdiff_t RegionStride,
                   int TH, int TW, uint32_t* K, ptrdiff_t KStride, TDirectScratch& Scratch);

// ---- FFT.

// The 2-D transforms of one tile size, done as chunks of rows and blocks of columns, so that
// the working set stays small: the tile's rows go into the row transforms a few at a time, the
// product with the pattern's spectrum happens while a block of columns is in cache, and the
// inverse row transforms run only for the rows whose results are used, a few at a time, right
// before those rows are normalised. The spectrum layout is FFTW's r2c one: Ny rows of
// Hx = Nx / 2 + 1 complex values.
// The plans are made once per process under a lock (the planner is not thread-safe) on arrays
// from fftw_malloc; the new-array execute functions then run them from any thread on any
// buffers aligned to 64 bytes as fftw_malloc aligns them (offsets keep the alignment: chunks start
// at multiples of 8 rows, blocks at multiples of 16 columns). Plans come from the wisdom saved in
// the user's cache folder when it has them, else from the planner's estimate (FFTW_ESTIMATE, a
// few milliseconds, kept in the wisdom file as well), unless the plans measured beforehand that
// come with the program have them; they are measured (FFTW_MEASURE, which takes a fraction of a
// second to seconds per size) only when asked for, and then kept in the wisdom file. Which plan
// runs changes no result: the outputs are rounded to integers within the checked bound.
struct TFftPlans {
  int Ny = 0, Nx = 0, Hx = 0;
  int Block = 0;     // columns per block
  int ColStride = 0; // distance of two columns in a block, in complex values
  fftw_plan RowForward = nullptr, RowInverse = nullptr;   // FftRowChunk rows
  fftw_plan ColForward = nullptr, ColInverse = nullptr;   // Block columns
  fftw_plan RestForward = nullptr, RestInverse = nullptr; // the last Hx % Block columns
  bool Measured = false; // every plan measured on this machine (now or into its wisdom file)
};
// Rows per chunk of the row transforms; every tile side is a multiple of it.
constexpr int FftRowChunk = 8;
// Columns per block of the column transforms (a block of a 1024-row tile is 256 KiB).
constexpr int FftBlock = 16;
// The plans of one size: from this machine's wisdom, else measured when Measure, else those that
// come with the program, else estimated (the wisdom file rewritten when plans were made that it
// lacked). Plans once measured serve every later call; others are made again by a call that
// measures. Called from the calculating thread only (it reads the wisdom file once).
const TFftPlans& FftPlans(int Ny, int Nx, bool Measure);
// The wisdom file: fftw-wisdom in the folder tarn-matcher of the user's cache folder
// ($XDG_CACHE_HOME, else ~/.cache); empty when there is no cache folder.
QString FftWisdomFile();
// The FFTW wisdom that comes with the program for the rows and columns of tiles with a side of
// Side (nullptr for a side it lacks): plans measured beforehand for the usual tile sides (square
// tiles of 8 to 4096, the columns of every side beside rows of 256, longer sides in long tiles),
// on a processor with AVX2 (FFTW refuses it where another set of codelets runs). Made by
// bench/make_fft_wisdom into src/matching/fft-wisdom.txt.
const char* DefaultFftWisdom(int Side);
// Imports the wisdom file (FftPlans does so once by itself); false when there is none or FFTW
// refuses it (a damaged file is then ignored).
bool LoadFftWisdom();
// Row transforms of the whole tile: Fill(r0, chunk) puts rows r0 .. r0 + FftRowChunk - 1 of the
// real tile into chunk (FftRowChunk x Nx doubles); Spectrum receives their transforms.
void FftForwardRows(const TFftPlans& Plans, const std::function<void(int, double*)>& Fill,
                    double* Chunk, fftw_complex* Spectrum);
// The column transforms after FftForwardRows, stored by columns into Out: value (r, k) at
// Out[k * ColStride + r] (Hx x ColStride complex values). Columns is scratch of
// ColStride x FftBlock complex values.
void FftForwardColumns(const TFftPlans& Plans, const fftw_complex* Spectrum, fftw_complex* Columns,
                       fftw_complex* Out);
// After FftForwardRows: multiplies by the pattern's spectrum (as FftForwardColumns leaves it) and
// transforms the columns back, leaving the first Rows rows of the spectrum ready for
// FftInverseRows.
void FftCorrelateColumns(const TFftPlans& Plans, fftw_complex* Spectrum, fftw_complex* Columns,
                         const fftw_complex* Pattern, int Rows);
// The same for a tile whose forward transform FftForwardColumns stored (Stored, left as it is):
// the product with the pattern's spectrum, transformed back by columns, into the first Rows rows
// of Spectrum, ready for FftInverseRows. Several patterns reuse one stored transform.
void FftCorrelateStored(const TFftPlans& Plans, const fftw_complex* Stored, fftw_complex* Columns,
                        const fftw_complex* Pattern, int Rows, fftw_complex* Spectrum);
// Chunk := rows R0 .. R0 + FftRowChunk - 1 of the real result (unnormalised inverse; destroys
// those spectrum rows).
void FftInverseRows(const TFftPlans& Plans, fftw_complex* Spectrum, int R0, double* Chunk);
// Four rows of a row-major spectrum (Rows[r * RowStride + k], r < 4, k < Width <= 16) into
// columns (Columns[k * ColStride + r]), and back. Column buffers are 64-byte aligned with
// ColStride a multiple of 4.
void TransposeRows(const fftw_complex* Rows, ptrdiff_t RowStride, int Width, fftw_complex* Columns,
                   ptrdiff_t ColStride);
void TransposeColumns(const fftw_complex* Columns, ptrdiff_t ColStride, int Width,
                      fftw_complex* Rows, ptrdiff_t RowStride);
// A[i] *= B[i] for Count complex values.
void MultiplySpectra(fftw_complex* A, const fftw_complex* B, size_t Count);
// Out[i] = A[i] * B[i] (Out may be A).
void MultiplySpectraInto(fftw_complex* Out, const fftw_complex* A, const fftw_complex* B,
                         size_t Count);
// Where S[i] > BestS[i]: BestS[i] = S[i], BestV[i] = Index, BestM[i] = M[i] (BestV, BestM may
// be null: not kept).
void MergeBest(float* BestS, int32_t* BestV, uint8_t* BestM, const float* S, const uint8_t* M,
               int32_t Index, int Count);
// Dst[i] = Src[i] - 128.
void BytesToCentered(const uint8_t* Src, double* Dst, size_t Count);
// Rounds V[i] to the nearest integer (ties to even; |v| < 2^51) and returns the largest
// distance moved.
double RoundToIntegers(double* V, int Count);

// Bound on the absolute error of one output of the FFT cross-correlation of an Ny x Nx tile
// whose values lie in -128..127 with a pattern whose sum of squares is PatternSq.
double FftErrorBound(int Ny, int Nx, double PatternSq);
// The largest bound the engine accepts (the outputs are rounded to integers).
constexpr double FftMaxBound = 0.125;

// ---- Test hooks: fixed tile sizes, so that small images still split into many tiles. Zero
// values keep the engine's own choice. Not for concurrent use.
struct TTileOverride {
  int DirectW = 0, DirectH = 0; // positions per direct tile
  int FftNy = 0, FftNx = 0;     // FFT size (must hold the pattern and pass the rounding bound)
};
void SetTileOverride(const TTileOverride& Tiles);

// What ComputeNgcMap would run for these sizes: "direct 256x64 avx512vnni" or
// "fft 512x512 (tiles of 449x449)"; for benchmarks and diagnostics.
std::string DescribeEngine(const TNgcImage& Main, const TNgcImage& Pattern,
                           const TNgcOptions& Options);

} // namespace ngcfast
