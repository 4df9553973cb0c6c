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
#include "ngcFastTiles.h"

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
#include <malloc.h>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <vector>

using namespace ngcfast;

// ---------------------------------------------------------------------------------------------
// Settings

namespace {
std::atomic<int> GDefaultThreads{0};
TTileOverride GTileOverride;
} // namespace

void ngcfast::SetTileOverride(const TTileOverride& Tiles) {
  GTileOverride = Tiles;
}

const TTileOverride& ngcfast::TileOverride() {
  return GTileOverride;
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

namespace ngcfast {

namespace {

// Buffers kept between calculations, so that repeated calculations of similar sizes neither
// allocate nor fault in fresh pages: the workers' buffers, and the spectra of the patterns last
// used, so that a pattern matched against image after image (a batch, the window, the Python
// module) is transformed once per tile size.
struct TPatternSpectrum {
  int PW = 0, PH = 0, Ny = 0, Nx = 0;
  std::vector<uint8_t> Pixels; // the pattern's rows, packed
  TFftwArray<fftw_complex> Data;
  size_t Size = 0;
  bool Ready = false; // made: only then may another calculation read it

  bool Holds(const TNgcImage& Pattern, int TileNy, int TileNx) const {
    if (!Ready || PW != Pattern.Width || PH != Pattern.Height || Ny != TileNy || Nx != TileNx)
      return false;
    for (int j = 0; j < PH; ++j)
      if (std::memcmp(Pixels.data() + static_cast<size_t>(j) * PW, Row(Pattern, j),
                      static_cast<size_t>(PW)) != 0)
        return false;
    return true;
  }
  size_t Bytes() const { return Size * sizeof(fftw_complex); }
};

struct TBufferPool {
  std::mutex Lock;
  std::vector<std::unique_ptr<TWorker>> Workers;
  std::vector<std::shared_ptr<TPatternSpectrum>> Spectra; // the last used first
};

TBufferPool& Pool() {
  static TBufferPool pool;
  return pool;
}

// The spectra the pool keeps: a few patterns, and no more memory than some large tiles take
// (the one last used is kept whatever its size, as its buffer would be).
constexpr size_t MaxPooledSpectra = 4;
constexpr size_t MaxPooledSpectrumBytes = size_t(64) << 20;

// Workers whose buffers the pool keeps: more than the threads of the machines the engine is
// meant for; a calculation on more threads allocates the rest afresh.
constexpr size_t MaxPooledWorkers = 64;

} // namespace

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

void ReturnWorkers(std::vector<std::unique_ptr<TWorker>>& Workers) {
  std::lock_guard<std::mutex> guard(Pool().Lock);
  auto& kept = Pool().Workers;
  for (auto& w : Workers)
    if (kept.size() < MaxPooledWorkers)
      kept.push_back(std::move(w));
  Workers.clear();
}

namespace {

// The kept spectrum of Pattern on Ny x Nx tiles (Ready), or one to make it in: a kept buffer of
// that size that no calculation reads, when the pool is full, else a fresh one.
std::shared_ptr<TPatternSpectrum> TakePatternSpectrum(const TNgcImage& Pattern, int Ny, int Nx,
                                                      size_t Size) {
  std::shared_ptr<TPatternSpectrum> made;
  {
    std::lock_guard<std::mutex> guard(Pool().Lock);
    auto& kept = Pool().Spectra;
    for (size_t i = 0; i < kept.size(); ++i)
      if (kept[i]->Holds(Pattern, Ny, Nx)) {
        std::rotate(kept.begin(), kept.begin() + static_cast<ptrdiff_t>(i),
                    kept.begin() + static_cast<ptrdiff_t>(i) + 1);
        return kept.front();
      }
    size_t bytes = Size * sizeof(fftw_complex);
    for (const auto& k : kept)
      bytes += k->Bytes();
    if (kept.size() >= MaxPooledSpectra || bytes > MaxPooledSpectrumBytes)
      for (size_t i = kept.size(); i-- > 0;)
        if (kept[i]->Size == Size && kept[i].use_count() == 1) {
          made = std::move(kept[i]);
          kept.erase(kept.begin() + static_cast<ptrdiff_t>(i));
          break;
        }
  }
  if (!made) {
    made = std::make_shared<TPatternSpectrum>();
    made->Data = MakePageBuffer<fftw_complex>(Size);
    made->Size = Size;
  }
  TPatternSpectrum& s = *made;
  s.Ready = false;
  s.PW = Pattern.Width;
  s.PH = Pattern.Height;
  s.Ny = Ny;
  s.Nx = Nx;
  s.Pixels.resize(static_cast<size_t>(s.PW) * s.PH);
  for (int j = 0; j < s.PH; ++j)
    std::memcpy(s.Pixels.data() + static_cast<size_t>(j) * s.PW, Row(Pattern, j),
                static_cast<size_t>(s.PW));
  return made;
}

// Keeps a spectrum a calculation made, first in the pool (unless another calculation made the
// same meanwhile); the least recently used go where the pool holds too many or too much.
void KeepPatternSpectrum(std::shared_ptr<TPatternSpectrum> Made) {
  std::vector<std::shared_ptr<TPatternSpectrum>> dropped; // freed outside the lock
  std::lock_guard<std::mutex> guard(Pool().Lock);
  auto& kept = Pool().Spectra;
  const TNgcImage pattern{Made->Pixels.data(), Made->PW, Made->PH, Made->PW};
  for (const auto& k : kept)
    if (k == Made || k->Holds(pattern, Made->Ny, Made->Nx))
      return;
  kept.insert(kept.begin(), std::move(Made));
  size_t bytes = kept.front()->Bytes();
  for (size_t i = 1; i < kept.size();) {
    if (i >= MaxPooledSpectra || bytes + kept[i]->Bytes() > MaxPooledSpectrumBytes) {
      dropped.push_back(std::move(kept[i]));
      kept.erase(kept.begin() + static_cast<ptrdiff_t>(i));
    } else {
      bytes += kept[i]->Bytes();
      ++i;
    }
  }
}

} // namespace

void ProcessDirect(const TCalc& Calc, TWorker& Worker, const TTileRect& Tile) {
  ProcessDirect(Calc, Worker, Tile, TileTarget(Calc, Worker, Tile));
}

void ProcessDirect(const TCalc& Calc, TWorker& Worker, const TTileRect& Tile,
                   const TTileTarget& Target) {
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
          [k, twp](int R) { return k + static_cast<ptrdiff_t>(R) * twp; }, Target);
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
      [k, twp](int R) { return k + static_cast<ptrdiff_t>(R) * twp; }, Target);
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
      TileTarget(Calc, Worker, Tile));
  if (!(worst <= FftMaxResidual))
    ProcessDirect(Calc, Worker, Tile);
}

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
  if (area > FftCachePixels) {
    perPixel *= FftPastCacheFactor;
    if ((Ny & (Ny - 1)) != 0 || (Nx & (Nx - 1)) != 0)
      perPixel *= FftMixedRadixFactor;
  }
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

// ---- Set-up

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

} // namespace ngcfast

namespace {

// The buffers of one calculation, taken from the pool and given back when the calculation ends,
// whichever way it ends.
class TPooledBuffers {
public:
  explicit TPooledBuffers(int Workers) : FWorkers(TakeWorkers(Workers)) {}
  ~TPooledBuffers() {
    ReturnWorkers(FWorkers);
    if (FPattern && FPattern->Ready)
      KeepPatternSpectrum(std::move(FPattern));
  }
  TPooledBuffers(const TPooledBuffers&) = delete;
  TPooledBuffers& operator=(const TPooledBuffers&) = delete;

  std::vector<std::unique_ptr<TWorker>>& Workers() { return FWorkers; }
  // The spectrum of Pattern on Ny x Nx tiles, of Size complex values: Ready when kept from an
  // earlier calculation, else to be made and marked Ready.
  TPatternSpectrum& PatternSpectrum(const TNgcImage& Pattern, int Ny, int Nx, size_t Size) {
    FPattern = TakePatternSpectrum(Pattern, Ny, Nx, Size);
    return *FPattern;
  }

private:
  std::vector<std::unique_ptr<TWorker>> FWorkers;
  std::shared_ptr<TPatternSpectrum> FPattern;
};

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
  Calc.ScoreTiles = !Options.Scores.Bits && Options.ScoreTiles;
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
  const size_t bins = static_cast<size_t>(p.Hx) * p.ColStride;
  TPatternSpectrum& kept = Buffers.PatternSpectrum(Calc.Pattern, ny, nx, bins);
  fftw_complex* spectrum = kept.Data.get();
  Calc.PatternSpectrum = spectrum;
  if (kept.Ready)
    return;
  TWorker& worker = *Buffers.Workers()[0];
  EnsureFftBuffers(worker, p);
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
  kept.Ready = true;
}

} // namespace

const char* ngcfast::SimdLevelName(TSimdLevel Level) {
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
                  SimdLevelName(c.Direct.Level), c.TW, c.TH, c.TilesAcross * c.Bands, c.Threads);
  return text;
}

namespace {

// The main image's bytes into the map's rows Y0 .. Y1 - 1 from column X0 on.
void CopyImageBytes(const TNgcImage& Main, const TNgcOutput& Out, int X0, int Y0, int Y1) {
  if (X0 >= Main.Width)
    return;
  for (int y = Y0; y < Y1; ++y)
    std::memcpy(Out.Bits + static_cast<ptrdiff_t>(y) * Out.Stride + X0,
                Main.Bits + static_cast<ptrdiff_t>(y) * Main.Stride + X0,
                static_cast<size_t>(Main.Width - X0));
}

// Every position of the map (there is one at least), by the engine the options ask for; with
// TNgcOptions::CopyMargins the margin beside each row of positions as well, by the time the row
// is reported final (the rows below the positions are the caller's).
void ComputePositions(const TNgcImage& Main, const TNgcImage& Pattern, const uint8_t* Lut,
                      const TNgcOutput& Out, const TNgcOptions& Options) {
  const int w = Main.Width - Pattern.Width + 1, h = Main.Height - Pattern.Height + 1;
  // the engines that wait for the whole image copy the margins first
  const auto waitForAll = [&] {
    if (Options.WaitForMainRows)
      Options.WaitForMainRows(Main.Height);
    if (Options.CopyMargins && Out.Bits)
      CopyImageBytes(Main, Out, w, 0, h);
  };
  const bool tiles = !Options.Scores.Bits && Options.ScoreTiles;
  if (Options.Engine == TNgcEngine::Reference) {
    waitForAll();
    if (!tiles) {
      ComputeReferenceMap(Main, Pattern, Lut, Out, Options);
      return;
    }
    // the whole range as one tile
    std::vector<float> scores(static_cast<size_t>(w) * h);
    TNgcOptions whole = Options;
    whole.Scores = {scores.data(), w, h, w};
    ComputeReferenceMap(Main, Pattern, Lut, Out, whole);
    Options.ScoreTiles({0, 0, w, h, scores.data(), w});
    return;
  }
  TCalc c;
  if (!Prepare(c, Main, Pattern, Lut, Out, Options)) {
    waitForAll(); // the map's rows take the image's bytes up to then
    // A flat pattern: every coefficient is Sxy = 0, every level 128, every score 0.
    const std::vector<float> zeros(tiles ? static_cast<size_t>(w) : 0, 0.0f);
    for (int y = 0; y < h; ++y) {
      if (Out.Bits)
        std::memset(Out.Bits + static_cast<ptrdiff_t>(y) * Out.Stride, Lut[128],
                    static_cast<size_t>(w));
      if (Options.Scores.Bits)
        std::fill_n(Options.Scores.Bits + static_cast<ptrdiff_t>(y) * Options.Scores.Stride,
                    Options.Scores.Width, 0.0f);
      else if (tiles)
        Options.ScoreTiles({0, y, w, 1, zeros.data(), w});
    }
    return;
  }
  TPooledBuffers buffers(c.Threads);
  if (c.Path == TPath::Fft)
    PreparePatternSpectrum(c, buffers);
  std::vector<std::unique_ptr<TWorker>>& workers = buffers.Workers();
  TTileScheduler(
      c.TilesAcross * c.Bands, std::min(c.Threads, static_cast<int>(workers.size())),
      [&c, &workers, &Options, &Main, &Out, w](int Worker, int Tile) {
        const TTileRect rect = TileRect(c, Tile);
        // the main rows under the tile's windows
        if (Options.WaitForMainRows)
          Options.WaitForMainRows(std::min(c.Main.Height, rect.Y0 + rect.H + c.PH - 1));
        TWorker& worker = *workers[Worker];
        if (c.Path == TPath::Fft)
          ProcessFft(c, worker, rect);
        else
          ProcessDirect(c, worker, rect);
        // the last tile of a band: the margin beside its rows, on the same pages
        if (Options.CopyMargins && Out.Bits && rect.X0 + rect.W == w)
          CopyImageBytes(Main, Out, w, rect.Y0, rect.Y0 + rect.H);
        if (c.ScoreTiles)
          Options.ScoreTiles({rect.X0, rect.Y0, rect.W, rect.H, worker.TileScores.data(), rect.W});
      },
      [&c, &Options](int Boundary) {
        // the whole bands of tiles, and every row once all tiles are (the rows below the last
        // position keep the image, unless they are still to be copied at the end)
        if (Boundary >= c.TilesAcross * c.Bands)
          return Options.CopyMargins ? c.Y1 : c.Out.Height;
        return c.Y0 + Boundary / c.TilesAcross * c.TH;
      },
      // While the main image is still being decoded, the decoder sets the pace: the workers
      // beyond the processors it leaves wait until it is done (on two processors one thread
      // computes beside it), as they would take processor time from the decoder, whose every
      // row the calculation waits for.
      [&Options, &Main](int Worker) {
        const int processors = std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
        if (Options.WaitForMainRows && Worker >= processors - 1)
          Options.WaitForMainRows(Main.Height);
      })
      .Run(Options);
}

} // namespace

void ComputeNgcMap(const TNgcImage& Main, const TNgcImage& Pattern, const uint8_t Lut[256],
                   const TNgcOutput& Out, const TNgcOptions& Options) {
  PatternArea(Pattern);
  CheckImage(Main);
  Assert(Lut != nullptr, QStringLiteral("No palette lookup"));
  // No map bytes: the scores alone (none at all where the pattern does not fit).
  const bool noPositions = Main.Width < Pattern.Width || Main.Height < Pattern.Height;
  const bool scoresOnly = Out.Bits == nullptr &&
                          (Options.Scores.Bits != nullptr || Options.ScoreTiles || noPositions) &&
                          Options.Engine != TNgcEngine::Reference;
  Assert(Out.Width == Main.Width && Out.Height == Main.Height &&
             (Out.Width == 0 || Out.Height == 0 || scoresOnly ||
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
  // The tiles tell the rows they make final (a band's tiles the same number); the rows below the
  // last position are told at the end. Each number goes to the caller once.
  int told = 0;
  TNgcOptions options = Options;
  if (Options.RowsFinal && Out.Bits)
    options.RowsFinal = [&told, &Options](int Rows) {
      if (Rows > told) {
        told = Rows;
        Options.RowsFinal(Rows);
      }
    };
  else
    options.RowsFinal = nullptr;
  // Positions are the top-left corners of the windows that lie wholly inside the main image.
  const bool fits = Main.Width >= Pattern.Width && Main.Height >= Pattern.Height;
  if (fits)
    ComputePositions(Main, Pattern, Lut, Out, options);
  // The rows below the last position keep the image: now every row is final.
  if (Options.WaitForMainRows)
    Options.WaitForMainRows(Main.Height);
  if (Options.CopyMargins && Out.Bits)
    CopyImageBytes(Main, Out, 0, fits ? Main.Height - Pattern.Height + 1 : 0, Main.Height);
  if (options.RowsFinal)
    options.RowsFinal(Out.Height);
  if (Options.Progress)
    Options.Progress(Out.Height);
}

void ReleaseNgcBuffers() {
  std::vector<std::unique_ptr<ngcfast::TWorker>> workers;
  std::vector<std::shared_ptr<ngcfast::TPatternSpectrum>> spectra;
  {
    std::lock_guard<std::mutex> guard(ngcfast::Pool().Lock);
    workers.swap(ngcfast::Pool().Workers);
    spectra.swap(ngcfast::Pool().Spectra);
  }
  workers.clear(); // freed outside the lock
  spectra.clear();
  // The workers' vectors were freed into the heaps of their threads, which keep such memory for
  // later allocations unless told to give it back.
  malloc_trim(0);
}
