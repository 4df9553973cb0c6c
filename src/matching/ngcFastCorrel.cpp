// The fast exact correlation engine: set-up, tiling, window sums, the FFT path and the pool of
// worker threads. The inner loops are in ngcFastKernels.cpp, the FFTW plans in ngcFastFft.cpp,
// the definition window by window (the reference engine and the exact pieces this one falls back
// on) in ngcReference.cpp.
//
// Why the result is exact. Per position everything is an integer: the window sum Sw and sum of
// squares Sq (running column sums), the cross-correlation K (FFT outputs rounded to integers,
// their error bounded below 1/8, or integer dot products), the means (integer-corrected
// rounding) and from them Sxy = Swp - mp*Sw - mw*Sp + n*mw*mp, Sww = Sq - 2*mw*Sw + n*mw^2.
// All of them stay below 255^2 * 2^31 < 2^53, so double arithmetic on them is exact. Only the
// coefficient is rounded: computed in double as v = Sxy * (127.5 / sqrt(Spp)) / sqrt(Sww) + 127.5
// it has six roundings of relative size at most 2^-53, so |v - exact| <= 893 * 2^-53; the
// definition's own value (80-bit coefficient rounded to a double, 80-bit mapping) differs from
// the exact one by at most 128 * 2^-53 + 400 * 2^-64. Where v lies farther than LevelSlack
// (2^-30, some 8000 times the sum) from every tie k + 0.5, both round to the same byte; where it
// does not, and where the coefficient comes within that slack of +-1 (so that the definition's
// range assertion is evaluated as written), the definition's 80-bit formula is evaluated.

#include "ngcFastCorrel.h"

#include "Errors.h"
#include "PageMemory.h"
#include "ngcFastInternal.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

using namespace ngcfast;

// ---------------------------------------------------------------------------------------------
// Settings

namespace {
// Below this estimated time (2 ms on one thread) the default thread count is one: starting a
// worker, with its stack and buffers on fresh pages, would cost about as much as it saves.
constexpr double SmallJobNs = 2e6;
std::atomic<int> GDefaultThreads{0};
TTileOverride GTileOverride;
} // namespace

void ngcfast::SetTileOverride(const TTileOverride& Tiles) {
  GTileOverride = Tiles;
}

int NgcDefaultThreads() {
  const int set = GDefaultThreads.load();
  if (set > 0)
    return set;
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

void SetNgcDefaultThreads(int Threads) {
  GDefaultThreads.store(std::max(0, Threads));
}

// ---------------------------------------------------------------------------------------------
// The calculation

namespace {

// Buffers for the FFT path, aligned as fftw_malloc aligns (the plans were made on such arrays).
// Those of 512 KiB or more lie on 2 MiB pages where the system grants them (PageMemory.h): the
// column passes step a row (a page or more) at a time through the spectra, and with 4 KiB pages
// nearly every such step would miss the address translation caches; fresh 4 KiB pages cost a
// fault each as well.
template <typename T> using TFftwArray = TPageBuffer<T>;

// Buffers of one worker, allocated on its first tile and reused for the others.
struct TWorker {
  std::vector<uint8_t> Region;
  std::vector<double> K, Sw, Sq;
  std::vector<uint32_t> K32;
  std::vector<int32_t> ColS, ColQ32;
  std::vector<int64_t> ColQ64;
  TDirectScratch Direct;
  TFftwArray<double> Chunk;
  TFftwArray<fftw_complex> Spectrum, Columns;
  size_t ChunkSize = 0, SpectrumSize = 0, ColumnsSize = 0;
};

// Buffers kept between calculations, so that repeated calculations of similar sizes neither
// allocate nor fault in fresh pages: the workers' buffers and one pattern spectrum.
struct TPatternBuffer {
  TFftwArray<fftw_complex> Data;
  size_t Size = 0;
};

struct TBufferPool {
  std::mutex Lock;
  std::vector<std::unique_ptr<TWorker>> Workers;
  TPatternBuffer Pattern;
};

TBufferPool& Pool() {
  static TBufferPool pool;
  return pool;
}

std::vector<std::unique_ptr<TWorker>> TakeWorkers(int Count) {
  std::vector<std::unique_ptr<TWorker>> workers;
  {
    std::lock_guard<std::mutex> guard(Pool().Lock);
    auto& kept = Pool().Workers;
    while (static_cast<int>(workers.size()) < Count && !kept.empty()) {
      workers.push_back(std::move(kept.back()));
      kept.pop_back();
    }
  }
  while (static_cast<int>(workers.size()) < Count)
    workers.push_back(std::make_unique<TWorker>());
  return workers;
}

// Workers whose buffers the pool keeps: more than the threads of the machines the engine is
// meant for; a calculation on more threads allocates the rest afresh.
constexpr size_t MaxPooledWorkers = 64;

void ReturnWorkers(std::vector<std::unique_ptr<TWorker>>& Workers) {
  std::lock_guard<std::mutex> guard(Pool().Lock);
  auto& kept = Pool().Workers;
  for (auto& w : Workers)
    if (kept.size() < MaxPooledWorkers)
      kept.push_back(std::move(w));
  Workers.clear();
}

TPatternBuffer TakePatternBuffer(size_t Size) {
  TPatternBuffer buffer;
  {
    std::lock_guard<std::mutex> guard(Pool().Lock);
    if (Pool().Pattern.Size == Size)
      buffer = std::move(Pool().Pattern);
    Pool().Pattern.Size = 0;
  }
  if (buffer.Size != Size) {
    buffer.Data = MakePageBuffer<fftw_complex>(Size);
    buffer.Size = Size;
  }
  return buffer;
}

void ReturnPatternBuffer(TPatternBuffer& Buffer) {
  if (!Buffer.Data)
    return;
  std::lock_guard<std::mutex> guard(Pool().Lock);
  Pool().Pattern = std::move(Buffer);
}

// The buffers of one calculation, taken from the pool and given back when the calculation ends,
// whichever way it ends.
class TPooledBuffers {
public:
  explicit TPooledBuffers(int Workers) : FWorkers(TakeWorkers(Workers)) {}
  ~TPooledBuffers() {
    ReturnWorkers(FWorkers);
    ReturnPatternBuffer(FPattern);
  }
  TPooledBuffers(const TPooledBuffers&) = delete;
  TPooledBuffers& operator=(const TPooledBuffers&) = delete;

  std::vector<std::unique_ptr<TWorker>>& Workers() { return FWorkers; }
  // Room for the pattern's spectrum: Size complex values.
  fftw_complex* PatternSpectrum(size_t Size) {
    FPattern = TakePatternBuffer(Size);
    return FPattern.Data.get();
  }

private:
  std::vector<std::unique_ptr<TWorker>> FWorkers;
  TPatternBuffer FPattern;
};

enum class TPath { Direct, Fft };

struct TCalc {
  TNgcImage Main, Pattern;
  TNgcOutput Out;
  TNgcScores Scores; // no scores when Bits is null
  int PW = 0, PH = 0;
  int64_t N = 0;
  int X0 = 0, X1 = 0, Y0 = 0, Y1 = 0; // positions: [X0, X1) x [Y0, Y1)
  TPath Path = TPath::Direct;
  int TW = 0, TH = 0; // positions per tile
  int TilesAcross = 0, Bands = 0;
  TNormConst NormDirect{}, NormFft{};
  TDirectPattern Direct;
  // FFT path
  int Ny = 0, Nx = 0;
  const TFftPlans* Plans = nullptr;
  double CostNs = 0; // the estimated time of the chosen path on Threads threads
  int Threads = 1;
  // conjugated, scaled by 1 / (Ny Nx), stored by columns (in the calculation's pooled buffers)
  const fftw_complex* PatternSpectrum = nullptr;
};

// Rows [Y0, Y0 + Rows) and columns [X0, X0 + Cols) of the main image into Buf (stride
// AllocCols), zeros outside the image and in columns Cols .. AllocCols - 1.
void FillRegion(const TCalc& Calc, int X0, int Y0, int Rows, int Cols, int AllocCols,
                uint8_t* Buf) {
  const int inside = std::clamp(Calc.Main.Width - X0, 0, Cols);
  for (int r = 0; r < Rows; ++r) {
    uint8_t* dst = Buf + static_cast<ptrdiff_t>(r) * AllocCols;
    const int y = Y0 + r;
    int copied = 0;
    if (y < Calc.Main.Height && inside > 0) {
      std::memcpy(dst, Row(Calc.Main, y) + X0, inside);
      copied = inside;
    }
    std::memset(dst + copied, 0, AllocCols - copied);
  }
}

// Window sums by running column sums over the region, then the normalisation, one row of
// positions at a time, straight into the map.
// KOfRow(r) gives the cross-correlation values of row r of the tile (rows in ascending order).
template <typename Q, typename TKRow>
int SumsAndNormalize(const TCalc& Calc, const TNormConst& Norm, TWorker& Worker,
                     std::vector<Q>& ColQ, const uint8_t* Region, ptrdiff_t RegionStride, int TH,
                     int TW, TKRow&& KOfRow, int X0, int Y0) {
  const int pw = Calc.PW, ph = Calc.PH;
  const int cols = TW + pw - 1;
  Worker.ColS.assign(cols, 0);
  ColQ.assign(cols, 0);
  Worker.Sw.resize(TW);
  Worker.Sq.resize(TW);
  int32_t* colS = Worker.ColS.data();
  Q* colQp = ColQ.data();
  constexpr bool k32 = std::is_same_v<Q, int32_t>;
  const bool scores = Calc.Scores.Bits != nullptr;
  const bool fused = k32 && FusedSumsUsable(ph, Calc.N);
  for (int j = 0; j < ph; ++j) {
    const uint8_t* row = Region + j * RegionStride;
    if constexpr (k32) {
      UpdateColumns(colS, colQp, row, nullptr, cols);
    } else {
      for (int x = 0; x < cols; ++x) {
        colS[x] += row[x];
        colQp[x] += static_cast<Q>(row[x] * row[x]);
      }
    }
  }
  int slow = 0;
  for (int r = 0; r < TH; ++r) {
    uint8_t* out = Calc.Out.Bits + static_cast<ptrdiff_t>(Y0 + r) * Calc.Out.Stride + X0;
    float* scoreOut =
        scores ? Calc.Scores.Bits + static_cast<ptrdiff_t>(Y0 + r) * Calc.Scores.Stride + X0
               : nullptr;
    if (fused) {
      if constexpr (k32)
        slow += SumsNormalizeRow(Norm, colS, colQp, pw, KOfRow(r), TW, out, scoreOut);
    } else {
      double* sw = Worker.Sw.data();
      double* sq = Worker.Sq.data();
      if constexpr (k32) {
        WindowSums(colS, colQp, pw, TW, sw, sq);
      } else {
        int64_t s = 0, q = 0;
        for (int x = 0; x < pw; ++x) {
          s += colS[x];
          q += colQp[x];
        }
        sw[0] = static_cast<double>(s);
        sq[0] = static_cast<double>(q);
        for (int x = 1; x < TW; ++x) {
          s += colS[x + pw - 1] - colS[x - 1];
          q += static_cast<int64_t>(colQp[x + pw - 1]) - colQp[x - 1];
          sw[x] = static_cast<double>(s);
          sq[x] = static_cast<double>(q);
        }
      }
      if constexpr (std::is_same_v<decltype(KOfRow(r)), const double*>) {
        const double* k = KOfRow(r);
        slow += NormalizeRow(Norm, sw, sq, k, TW, out);
        if (scoreOut)
          ScoreRow(Norm, sw, sq, k, TW, scoreOut);
      }
    }
    if (r + 1 < TH) {
      const uint8_t* add = Region + (r + ph) * RegionStride;
      const uint8_t* sub = Region + r * RegionStride;
      if constexpr (k32) {
        UpdateColumns(colS, colQp, add, sub, cols);
      } else {
        for (int x = 0; x < cols; ++x) {
          colS[x] += add[x] - sub[x];
          colQp[x] += static_cast<Q>(add[x] * add[x]) - static_cast<Q>(sub[x] * sub[x]);
        }
      }
    }
  }
  return slow;
}

template <typename TKRow>
int Normalize(const TCalc& Calc, const TNormConst& Norm, TWorker& Worker, const uint8_t* Region,
              ptrdiff_t RegionStride, int TH, int TW, TKRow&& KOfRow, int X0, int Y0) {
  if (Calc.PH <= MaxByteProductsInt32) // a column of PH squares fits a 32-bit sum
    return SumsAndNormalize(Calc, Norm, Worker, Worker.ColQ32, Region, RegionStride, TH, TW, KOfRow,
                            X0, Y0);
  return SumsAndNormalize(Calc, Norm, Worker, Worker.ColQ64, Region, RegionStride, TH, TW, KOfRow,
                          X0, Y0);
}

struct TTileRect {
  int X0, Y0, W, H;
};

TTileRect TileRect(const TCalc& Calc, int Tile) {
  const int band = Tile / Calc.TilesAcross, col = Tile % Calc.TilesAcross;
  TTileRect t;
  t.X0 = Calc.X0 + col * Calc.TW;
  t.Y0 = Calc.Y0 + band * Calc.TH;
  t.W = std::min(Calc.TW, Calc.X1 - t.X0);
  t.H = std::min(Calc.TH, Calc.Y1 - t.Y0);
  return t;
}

void ProcessDirect(const TCalc& Calc, TWorker& Worker, const TTileRect& Tile) {
  const int twp = (Tile.W + DirectBlock - 1) / DirectBlock * DirectBlock;
  const int rows = Tile.H + Calc.PH - 1;
  const int cols = Tile.W + Calc.PW - 1;
  const int alloc = std::max(twp + Calc.Direct.Groups * Calc.Direct.Lanes + 4, cols);
  Worker.Region.resize(static_cast<size_t>(rows) * alloc);
  FillRegion(Calc, Tile.X0, Tile.Y0, rows, cols, alloc, Worker.Region.data());
  if (Calc.Direct.Level == TSimdLevel::Amx) {
    Worker.K32.resize(static_cast<size_t>((Tile.H + 31) / 32 * 32) * twp);
    DirectTileAmx(Calc.Direct, Worker.Region.data(), alloc, Tile.H, Tile.W, Worker.K32.data(), twp,
                  Worker.Direct);
    const uint32_t* k = Worker.K32.data();
    if (FusedSumsUsable(Calc.PH, Calc.N)) {
      Normalize(
          Calc, Calc.NormDirect, Worker, Worker.Region.data(), alloc, Tile.H, Tile.W,
          [k, twp](int R) { return k + static_cast<ptrdiff_t>(R) * twp; }, Tile.X0, Tile.Y0);
      return;
    }
    Worker.K.resize(static_cast<size_t>(Tile.H) * twp);
    std::copy(k, k + static_cast<size_t>(Tile.H) * twp, Worker.K.begin());
  } else {
    Worker.K.resize(static_cast<size_t>(Tile.H) * twp);
    DirectTile(Calc.Direct, Worker.Region.data(), alloc, Tile.H, Tile.W, Worker.K.data(), twp,
               Worker.Direct);
  }
  const double* k = Worker.K.data();
  Normalize(
      Calc, Calc.NormDirect, Worker, Worker.Region.data(), alloc, Tile.H, Tile.W,
      [k, twp](int R) { return k + static_cast<ptrdiff_t>(R) * twp; }, Tile.X0, Tile.Y0);
}

void EnsureFftBuffers(TWorker& Worker, const TFftPlans& Plans) {
  const size_t chunk = static_cast<size_t>(FftRowChunk) * Plans.Nx;
  const size_t spectrum = static_cast<size_t>(Plans.Ny) * Plans.Hx;
  const size_t columns = static_cast<size_t>(Plans.ColStride) * FftBlock;
  if (Worker.ChunkSize == chunk && Worker.SpectrumSize == spectrum && Worker.ColumnsSize == columns)
    return;
  Worker.ChunkSize = Worker.SpectrumSize = Worker.ColumnsSize = 0;
  Worker.Chunk = MakePageBuffer<double>(chunk);
  Worker.Spectrum = MakePageBuffer<fftw_complex>(spectrum);
  Worker.Columns = MakePageBuffer<fftw_complex>(columns);
  Worker.ChunkSize = chunk;
  Worker.SpectrumSize = spectrum;
  Worker.ColumnsSize = columns;
}

// A rounding residual of the FFT outputs beyond this (twice the checked bound FftMaxBound, half
// the distance at which rounding to the nearest integer could go wrong) sends the tile to the
// direct path: the bound did not hold for it.
constexpr double FftMaxResidual = 2 * FftMaxBound;

void ProcessFft(const TCalc& Calc, TWorker& Worker, const TTileRect& Tile) {
  const TFftPlans& p = *Calc.Plans;
  const int nx = Calc.Nx;
  EnsureFftBuffers(Worker, p);
  Worker.Region.resize(static_cast<size_t>(Calc.Ny) * nx);
  FillRegion(Calc, Tile.X0, Tile.Y0, Calc.Ny, nx, nx, Worker.Region.data());
  const uint8_t* region = Worker.Region.data();
  double* chunk = Worker.Chunk.get();
  fftw_complex* spectrum = Worker.Spectrum.get();
  FftForwardRows(
      p,
      [region, nx](int R0, double* Rows) {
        BytesToCentered(region + static_cast<size_t>(R0) * nx, Rows,
                        static_cast<size_t>(FftRowChunk) * nx);
      },
      chunk, spectrum);
  const int rows = std::min(Calc.Ny, (Tile.H + FftRowChunk - 1) / FftRowChunk * FftRowChunk);
  FftCorrelateColumns(p, spectrum, Worker.Columns.get(), Calc.PatternSpectrum, rows);
  // The inverse rows a chunk at a time, rounded to the exact integers as the normalisation asks
  // for them. The residuals stay below FftMaxBound by the checked bound; one above FftMaxResidual
  // would mean the bound failed, and the tile is then recomputed by the direct path.
  double worst = 0;
  int loaded = -1;
  const int th = Tile.H, tw = Tile.W;
  Normalize(
      Calc, Calc.NormFft, Worker, region, nx, th, tw,
      [&](int R) {
        const int r0 = R - R % FftRowChunk;
        if (r0 != loaded) {
          FftInverseRows(p, spectrum, r0, chunk);
          for (int i = r0; i < std::min(th, r0 + FftRowChunk); ++i)
            worst = std::max(worst, RoundToIntegers(chunk + static_cast<size_t>(i - r0) * nx, tw));
          loaded = r0;
        }
        return static_cast<const double*>(chunk + static_cast<size_t>(R - r0) * nx);
      },
      Tile.X0, Tile.Y0);
  if (!(worst <= FftMaxResidual))
    ProcessDirect(Calc, Worker, Tile);
}

// ---- Engine choice and tile sizes
//
// Rough costs in nanoseconds: they only steer the choice, the map is the same whichever path
// runs. Measured on a 2-core x86-64 with AVX-512 VNNI; the other SIMD levels are scaled by
// their instruction throughput, the tile kernel by its count of tile products.

// Multiply-adds per nanosecond of the direct kernels, by SIMD level.
constexpr double ScalarMacsPerNs = 2, Sse2MacsPerNs = 35, Avx2MacsPerNs = 80, VnniMacsPerNs = 170;
// The window sums and the normalisation of one position of the direct path.
constexpr double DirectPositionNs = 5.0;
// One tile multiplication of the tile kernel (16 x 16 positions), and the fused sums and
// normalisation of one position after it.
constexpr double AmxProductNs = 10.0, AmxPositionNs = 3.5;
// The transforms of an FFT tile, per pixel: FftLog2Ns * log2(pixels) + FftBaseNs, times
// FftPastCacheFactor for tiles of more than FftCachePixels pixels (past the second-level cache a
// tile runs at memory speed) and times FftMixedRadixFactor when a side is not a power of two.
constexpr double FftLog2Ns = 0.35, FftBaseNs = 1.5;
constexpr double FftCachePixels = 1 << 19, FftPastCacheFactor = 1.3, FftMixedRadixFactor = 1.2;
// The rounding, window sums and normalisation of one position of the FFT path.
constexpr double FftPositionNs = 4.0;
// The pattern's own transform, which comes before any tile, in tiles.
constexpr double FftPatternTiles = 0.5;

// FFT tile sides: 2^k from FftMinSide to FftMaxSide and 3 * 2^k from 24 to FftMaxSide3, the
// sizes FFTW transforms fastest; at most FftMaxPixels pixels (128 MiB per real buffer).
constexpr int FftMinSide = 8, FftMaxSide = 16384, FftMaxSide3 = 12288;
constexpr double FftMaxPixels = 1 << 24;
// No FFT tile needs to be much larger than the whole set of positions: one that would hold more
// than twice their rows (or columns) plus this is not tried.
constexpr int FftTileSlack = 16;

// Positions per direct tile: DirectTileW wide (four inner blocks of DirectBlock) and DirectTileH
// tall, so that a tile's region and its expanded words stay in the second-level cache for
// patterns of up to a few hundred pixels a side; the tile kernel's rows are cheap enough that
// the PH - 1 rows above each tile, expanded and summed again, count: its tiles are taller.
constexpr int DirectTileW = 4 * DirectBlock, DirectTileH = 64, DirectTileHAmx = 128;

double DirectCostPerPosition(int PW, int PH, TSimdLevel Level) {
  const int64_t n = static_cast<int64_t>(PW) * PH;
  if (Level == TSimdLevel::Amx && n <= AmxMaxArea)
    return AmxProductsPerBlock(PW, PH) * (AmxProductNs / 256) + AmxPositionNs;
  double macsPerNs = ScalarMacsPerNs;
  if (n <= SimdMaxArea) {
    switch (Level) {
    case TSimdLevel::Avx512Vnni:
      macsPerNs = VnniMacsPerNs;
      break;
    case TSimdLevel::Avx2:
      macsPerNs = Avx2MacsPerNs;
      break;
    case TSimdLevel::Sse2:
      macsPerNs = Sse2MacsPerNs;
      break;
    default:
      break;
    }
  }
  return static_cast<double>(n) / macsPerNs + DirectPositionNs;
}

double FftCostPerTile(int Ny, int Nx) {
  const double area = static_cast<double>(Ny) * Nx;
  double perPixel = FftLog2Ns * std::log2(area) + FftBaseNs;
  if (area > FftCachePixels)
    perPixel *= FftPastCacheFactor;
  if ((Ny & (Ny - 1)) != 0 || (Nx & (Nx - 1)) != 0)
    perPixel *= FftMixedRadixFactor;
  return area * perPixel;
}

std::vector<int> FftSides(int Minimum) {
  std::vector<int> sides;
  for (int64_t s = FftMinSide; s <= FftMaxSide; s *= 2) {
    if (s >= Minimum)
      sides.push_back(static_cast<int>(s));
    if (s >= 16 && 3 * s / 2 >= Minimum && 3 * s / 2 <= FftMaxSide3)
      sides.push_back(static_cast<int>(3 * s / 2));
  }
  std::sort(sides.begin(), sides.end());
  return sides;
}

struct TFftTile {
  int Ny = 0, Nx = 0;
  double CostNs = 0; // on the calculation's threads
};

// The tile size of least estimated cost whose rounding bound holds (or the test hook's size,
// when it holds); false when none does. The cost is the time on Threads threads: whole tiles per
// thread, the pattern's transform first.
bool ChooseFftTile(const TCalc& Calc, double Spp, int Threads, TFftTile& Best) {
  const int ow = Calc.X1 - Calc.X0, oh = Calc.Y1 - Calc.Y0;
  Best.CostNs = std::numeric_limits<double>::infinity();
  const std::vector<int> ys = FftSides(Calc.PH), xs = FftSides(Calc.PW);
  for (int ny : ys)
    for (int nx : xs) {
      if (static_cast<double>(ny) * nx > FftMaxPixels)
        continue;
      const int th = ny - Calc.PH + 1, tw = nx - Calc.PW + 1;
      if ((th > 2 * oh + FftTileSlack && ny > FftMinSide) ||
          (tw > 2 * ow + FftTileSlack && nx > FftMinSide))
        continue;
      if (FftErrorBound(ny, nx, Spp) > FftMaxBound)
        continue;
      const double tiles =
          std::ceil(static_cast<double>(oh) / th) * std::ceil(static_cast<double>(ow) / tw);
      const double cost = (FftPatternTiles + std::ceil(tiles / Threads)) * FftCostPerTile(ny, nx) +
                          static_cast<double>(ow) * oh * FftPositionNs / Threads;
      if (cost < Best.CostNs)
        Best = {ny, nx, cost};
    }
  if (!std::isfinite(Best.CostNs))
    return false;
  const TTileOverride& hook = GTileOverride;
  if (hook.FftNy >= Calc.PH && hook.FftNx >= Calc.PW &&
      FftErrorBound(hook.FftNy, hook.FftNx, Spp) <= FftMaxBound) {
    Best.Ny = hook.FftNy;
    Best.Nx = hook.FftNx;
  }
  return true;
}

// ---- The pool of worker threads

// Runs the tiles of one calculation on the calling thread and Calc.Threads - 1 workers: each
// thread takes the next tile by number when it is free. Between its own tiles the calling
// thread reports progress now and then: it hands out no further tile, waits until the ones handed
// out are done (the rows above them are then final, and nothing writes to the map), calls
// Options.Progress and lets the others go on. The first error of any thread stops the others at
// their next tile and is raised on the calling thread once every worker has ended. The workers
// are joined on every path, a pause that an error left behind included.
class TTileScheduler {
public:
  TTileScheduler(const TCalc& Calc, std::vector<std::unique_ptr<TWorker>>& Workers)
      : FCalc(Calc), FWorkers(Workers), FTiles(Calc.TilesAcross * Calc.Bands), FLimit(FTiles) {}
  ~TTileScheduler() { JoinWorkers(); }
  TTileScheduler(const TTileScheduler&) = delete;
  TTileScheduler& operator=(const TTileScheduler&) = delete;

  void Run(const TNgcOptions& Options) {
    FCancel = Options.Cancel;
    StartWorkers();
    try {
      RunCallersTiles(Options);
    } catch (...) {
      Fail();
    }
    JoinWorkers();
    RaiseError();
  }

private:
  void StartWorkers() {
    const int threads = std::min(FCalc.Threads, static_cast<int>(FWorkers.size()));
    FThreads.reserve(threads - 1);
    try {
      for (int i = 1; i < threads; ++i)
        FThreads.emplace_back(&TTileScheduler::RunWorkersTiles, this, i);
    } catch (...) {
      Fail(); // no thread could be started: the ones that run stop at their next tile
    }
  }

  void RunWorkersTiles(int Worker) {
    try {
      for (int tile = Take(); tile >= 0; tile = Take()) {
        Process(Worker, tile);
        Finish();
      }
    } catch (...) {
      Fail();
    }
  }

  void RunCallersTiles(const TNgcOptions& Options) {
    using TClock = std::chrono::steady_clock;
    const auto interval = std::chrono::milliseconds(std::max(0, Options.ProgressIntervalMs));
    auto lastProgress = TClock::now();
    for (int tile = Take(); tile >= 0; tile = Take()) {
      Process(0, tile);
      Finish();
      if (Options.Progress && TClock::now() - lastProgress >= interval) {
        int boundary = 0;
        if (!Pause(boundary))
          return; // an error stopped the run
        Options.Progress(FinalRows(boundary));
        Resume();
        lastProgress = TClock::now();
      }
    }
  }

  void Process(int Worker, int Tile) {
    const TTileRect rect = TileRect(FCalc, Tile);
    if (FCalc.Path == TPath::Fft)
      ProcessFft(FCalc, *FWorkers[Worker], rect);
    else
      ProcessDirect(FCalc, *FWorkers[Worker], rect);
  }

  // The next tile, or -1 when none is left or an error stopped the run; waits while a pause
  // holds the tiles back.
  int Take() {
    CheckNgcCancel(FCancel); // the caller's and the workers' loops turn it into a stop
    std::unique_lock<std::mutex> guard(FLock);
    FChanged.wait(guard, [&] { return FStop || FNext >= FTiles || FNext < FLimit; });
    if (FStop || FNext >= FTiles)
      return -1;
    return FNext++;
  }

  void Finish() {
    std::lock_guard<std::mutex> guard(FLock);
    ++FDone;
    FChanged.notify_all();
  }

  // Keeps the first error and stops the run.
  void Fail() {
    std::lock_guard<std::mutex> guard(FLock);
    if (!FError)
      FError = std::current_exception();
    FStop = true;
    FChanged.notify_all();
  }

  // Hands out no tile past those taken and waits until they are done; Boundary receives their
  // number. False when an error stopped the run meanwhile.
  bool Pause(int& Boundary) {
    std::unique_lock<std::mutex> guard(FLock);
    FLimit = FNext;
    FChanged.wait(guard, [&] { return FStop || FDone == FLimit; });
    Boundary = FLimit;
    return !FStop;
  }

  void Resume() {
    std::lock_guard<std::mutex> guard(FLock);
    FLimit = FTiles;
    FChanged.notify_all();
  }

  // The rows of the map that are final once the tiles before Boundary are done: the whole bands
  // of tiles, and every row once all tiles are (the rows below the last position keep the
  // image).
  int FinalRows(int Boundary) const {
    if (Boundary >= FTiles)
      return FCalc.Out.Height;
    return FCalc.Y0 + Boundary / FCalc.TilesAcross * FCalc.TH;
  }

  // Ends a pause that may still hold the workers, and waits for them.
  void JoinWorkers() {
    Resume();
    for (std::thread& thread : FThreads)
      thread.join();
    FThreads.clear();
  }

  void RaiseError() const {
    if (!FError)
      return;
    try {
      std::rethrow_exception(FError);
    } catch (const TFaultError& fault) {
      RaiseFault(fault.Kind);
    }
  }

  const TCalc& FCalc;
  std::vector<std::unique_ptr<TWorker>>& FWorkers;
  const int FTiles;
  std::vector<std::thread> FThreads;
  std::mutex FLock;
  std::condition_variable FChanged;
  int FNext = 0; // the next tile to hand out
  int FLimit;    // tiles from here on wait for the end of a pause
  int FDone = 0; // tiles done
  bool FStop = false;
  std::exception_ptr FError;
  const std::atomic<bool>* FCancel = nullptr;
};

// ---- Set-up

// The pattern's sum, rounded mean and sum of squared deviations from it, exact.
struct TPatternSums {
  int64_t N = 0, Sum = 0, Mean = 0, SumSq = 0;
};

TPatternSums PatternSums(const TNgcImage& Pattern) {
  TPatternSums sums;
  sums.N = static_cast<int64_t>(Pattern.Width) * Pattern.Height;
  for (int j = 0; j < Pattern.Height; ++j)
    for (int i = 0; i < Pattern.Width; ++i)
      sums.Sum += Row(Pattern, j)[i];
  sums.Mean = NgcRoundedMean(sums.Sum, sums.N);
  for (int j = 0; j < Pattern.Height; ++j)
    for (int i = 0; i < Pattern.Width; ++i) {
      const int64_t d = Row(Pattern, j)[i] - sums.Mean;
      sums.SumSq += d * d;
    }
  return sums;
}

// The normalisation constants of both paths (Calc.Direct packed already).
void SetNormalisation(TCalc& Calc, const TPatternSums& Sums, const uint8_t* Lut) {
  TNormConst base{};
  base.N = static_cast<double>(Sums.N);
  base.InvN = 1.0 / base.N;
  base.Mp = static_cast<double>(Sums.Mean);
  base.Sp = static_cast<double>(Sums.Sum);
  base.Spp = static_cast<double>(Sums.SumSq);
  base.Scale = 127.5 / std::sqrt(base.Spp);
  base.Lut = Lut;
  Calc.NormDirect = base;
  Calc.NormDirect.A = Calc.Direct.Offset; // sum w p = K + Offset * Sw
  Calc.NormDirect.C = 0;
  Calc.NormFft = base;
  // The FFT correlates w - 128 with p - mp: sum w p = K + mp * Sw + 128 * Sp - 128 * mp * n.
  Calc.NormFft.A = base.Mp;
  Calc.NormFft.C = 128.0 * base.Sp - 128.0 * base.Mp * base.N;
  // n Spp - Sp^2 of the scores, about the rounded mean: n SumSq - Dp^2 (64 bits of mantissa keep
  // it exact for every pattern whose products fit them, and nearly so beyond).
  const int64_t dp = Sums.Sum - Sums.N * Sums.Mean;
  const long double denP = static_cast<long double>(Sums.N) * static_cast<long double>(Sums.SumSq) -
                           static_cast<long double>(dp) * static_cast<long double>(dp);
  for (TNormConst* norm : {&Calc.NormDirect, &Calc.NormFft}) {
    norm->Dp = static_cast<double>(dp);
    norm->DenP = static_cast<double>(denP);
  }
}

// The path of least estimated cost that Engine allows, its cost and its tile size.
void ChoosePath(TCalc& Calc, TNgcEngine Engine, int Threads) {
  const int ow = Calc.X1 - Calc.X0, oh = Calc.Y1 - Calc.Y0;
  const double directCost = static_cast<double>(ow) * oh *
                            DirectCostPerPosition(Calc.PW, Calc.PH, Calc.Direct.Level) / Threads;
  TFftTile fft;
  const bool fftPossible =
      Engine != TNgcEngine::Direct && ChooseFftTile(Calc, Calc.NormFft.Spp, Threads, fft);
  if (fftPossible && (Engine != TNgcEngine::Auto || fft.CostNs < directCost)) {
    Calc.Path = TPath::Fft;
    Calc.Ny = fft.Ny;
    Calc.Nx = fft.Nx;
    Calc.CostNs = fft.CostNs;
    Calc.TW = fft.Nx - Calc.PW + 1;
    Calc.TH = fft.Ny - Calc.PH + 1;
    return;
  }
  Calc.Path = TPath::Direct;
  Calc.CostNs = directCost;
  const int height = Calc.Direct.Level == TSimdLevel::Amx ? DirectTileHAmx : DirectTileH;
  Calc.TW = std::min(ow, GTileOverride.DirectW > 0 ? GTileOverride.DirectW : DirectTileW);
  Calc.TH = std::min(oh, GTileOverride.DirectH > 0 ? GTileOverride.DirectH : height);
}

// Pattern statistics, normalisation constants, the path, the tiles and the threads; false for a
// flat pattern.
bool Prepare(TCalc& Calc, const TNgcImage& Main, const TNgcImage& Pattern, const uint8_t* Lut,
             const TNgcOutput& Out, const TNgcOptions& Options) {
  const TPatternSums sums = PatternSums(Pattern);
  if (sums.SumSq == 0)
    return false;

  Calc.Main = Main;
  Calc.Pattern = Pattern;
  Calc.Out = Out;
  Calc.Scores = Options.Scores;
  Calc.PW = Pattern.Width;
  Calc.PH = Pattern.Height;
  Calc.N = sums.N;
  Calc.X0 = 0;
  Calc.X1 = Main.Width - Pattern.Width + 1;
  Calc.Y0 = 0;
  Calc.Y1 = Main.Height - Pattern.Height + 1;
  Calc.Direct = PackDirectPattern(Pattern, DirectKernelLevel());
  SetNormalisation(Calc, sums, Lut);

  const int threads = Options.Threads > 0 ? Options.Threads : NgcDefaultThreads();
  ChoosePath(Calc, Options.Engine, threads);
  Calc.TilesAcross = (Calc.X1 - Calc.X0 + Calc.TW - 1) / Calc.TW;
  Calc.Bands = (Calc.Y1 - Calc.Y0 + Calc.TH - 1) / Calc.TH;
  // More threads than tiles would idle; a mistaken huge setting is capped. A job of a few
  // milliseconds runs on the calling thread alone: starting a worker, with its stack and buffers
  // on fresh pages, costs more than it saves.
  Calc.Threads = std::clamp(threads, 1, std::min(Calc.TilesAcross * Calc.Bands, NgcMaxThreads));
  if (Options.Threads <= 0 && Calc.CostNs * threads < SmallJobNs)
    Calc.Threads = 1;
  return true;
}

// The plans and the pattern's spectrum (p - mp, zero-padded, conjugated, scaled by 1 / area).
void PreparePatternSpectrum(TCalc& Calc, TPooledBuffers& Buffers) {
  const int ny = Calc.Ny, nx = Calc.Nx;
  Calc.Plans = &FftPlans(ny, nx, false);
  const TFftPlans& p = *Calc.Plans;
  TWorker& worker = *Buffers.Workers()[0];
  EnsureFftBuffers(worker, p);
  const size_t bins = static_cast<size_t>(p.Hx) * p.ColStride;
  fftw_complex* spectrum = Buffers.PatternSpectrum(bins);
  Calc.PatternSpectrum = spectrum;
  const TCalc& calc = Calc;
  FftForwardRows(
      p,
      [&calc, nx](int R0, double* Rows) {
        std::fill(Rows, Rows + static_cast<size_t>(FftRowChunk) * nx, 0.0);
        for (int j = R0; j < std::min(calc.PH, R0 + FftRowChunk); ++j)
          for (int i = 0; i < calc.PW; ++i)
            Rows[static_cast<size_t>(j - R0) * nx + i] =
                static_cast<double>(Row(calc.Pattern, j)[i]) - calc.NormFft.Mp;
      },
      worker.Chunk.get(), worker.Spectrum.get());
  FftForwardColumns(p, worker.Spectrum.get(), worker.Columns.get(), spectrum);
  const double scale = 1.0 / (static_cast<double>(ny) * nx);
  for (size_t i = 0; i < bins; ++i) {
    spectrum[i][0] *= scale;
    spectrum[i][1] *= -scale; // the conjugate turns the convolution into a correlation
  }
}

const char* LevelName(TSimdLevel Level) {
  switch (Level) {
  case TSimdLevel::Amx:
    return "amx";
  case TSimdLevel::Avx512Vnni:
    return "avx512vnni";
  case TSimdLevel::Avx2:
    return "avx2";
  case TSimdLevel::Sse2:
    return "sse2";
  default:
    return "scalar";
  }
}

} // namespace

bool PlanNgcMap(const TNgcImage& Main, const TNgcImage& Pattern, const TNgcOptions& Options) {
  PatternArea(Pattern);
  CheckImage(Main);
  if (Main.Width < Pattern.Width || Main.Height < Pattern.Height ||
      Options.Engine == TNgcEngine::Reference || Options.Engine == TNgcEngine::Direct)
    return false;
  TCalc c;
  if (!Prepare(c, Main, Pattern, nullptr, {}, Options) || c.Path != TPath::Fft)
    return false;
  return FftPlans(c.Ny, c.Nx, true).Measured;
}

std::string ngcfast::DescribeEngine(const TNgcImage& Main, const TNgcImage& Pattern,
                                    const TNgcOptions& Options) {
  PatternArea(Pattern);
  if (Main.Width < Pattern.Width || Main.Height < Pattern.Height)
    return "none";
  if (Options.Engine == TNgcEngine::Reference)
    return "reference";
  TCalc c;
  if (!Prepare(c, Main, Pattern, nullptr, {}, Options))
    return "flat pattern";
  char text[128];
  if (c.Path == TPath::Fft)
    std::snprintf(text, sizeof text, "fft %dx%d (tiles of %dx%d positions, %d tiles, %d threads)",
                  c.Nx, c.Ny, c.TW, c.TH, c.TilesAcross * c.Bands, c.Threads);
  else
    std::snprintf(text, sizeof text, "direct %s (tiles of %dx%d positions, %d tiles, %d threads)",
                  LevelName(c.Direct.Level), c.TW, c.TH, c.TilesAcross * c.Bands, c.Threads);
  return text;
}

namespace {

// Every position of the map (there is one at least), by the engine the options ask for.
void ComputePositions(const TNgcImage& Main, const TNgcImage& Pattern, const uint8_t* Lut,
                      const TNgcOutput& Out, const TNgcOptions& Options) {
  if (Options.Engine == TNgcEngine::Reference) {
    ComputeReferenceMap(Main, Pattern, Lut, Out, Options);
    return;
  }
  TCalc c;
  if (!Prepare(c, Main, Pattern, Lut, Out, Options)) {
    // A flat pattern: every coefficient is Sxy = 0, every level 128, every score 0.
    for (int y = 0; y <= Main.Height - Pattern.Height; ++y) {
      std::memset(Out.Bits + static_cast<ptrdiff_t>(y) * Out.Stride, Lut[128],
                  Main.Width - Pattern.Width + 1);
      if (Options.Scores.Bits)
        std::fill_n(Options.Scores.Bits + static_cast<ptrdiff_t>(y) * Options.Scores.Stride,
                    Options.Scores.Width, 0.0f);
    }
    return;
  }
  TPooledBuffers buffers(c.Threads);
  if (c.Path == TPath::Fft)
    PreparePatternSpectrum(c, buffers);
  TTileScheduler(c, buffers.Workers()).Run(Options);
}

} // namespace

void ComputeNgcMap(const TNgcImage& Main, const TNgcImage& Pattern, const uint8_t Lut[256],
                   const TNgcOutput& Out, const TNgcOptions& Options) {
  PatternArea(Pattern);
  CheckImage(Main);
  Assert(Lut != nullptr, QStringLiteral("No palette lookup"));
  Assert(Out.Width == Main.Width && Out.Height == Main.Height &&
             (Out.Width == 0 || Out.Height == 0 ||
              (Out.Bits != nullptr && std::abs(Out.Stride) >= Out.Width)),
         QStringLiteral("The map must have the size of the main image"));
  if (Options.Scores.Bits) {
    const TNgcScores& scores = Options.Scores;
    const int w = std::max(0, Main.Width - Pattern.Width + 1);
    const int h = std::max(0, Main.Height - Pattern.Height + 1);
    Assert(scores.Width == (h > 0 ? w : 0) && scores.Height == (w > 0 ? h : 0) &&
               std::abs(scores.Stride) >= scores.Width,
           QStringLiteral("The scores must have the size of the position range"));
  }
  // Positions are the top-left corners of the windows that lie wholly inside the main image.
  if (Main.Width >= Pattern.Width && Main.Height >= Pattern.Height)
    ComputePositions(Main, Pattern, Lut, Out, Options);
  // The rows below the last position keep the image: now every row is final.
  if (Options.Progress)
    Options.Progress(Out.Height);
}
