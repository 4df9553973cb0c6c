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
// Below this estimated time (on one thread) the default thread count is one.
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

void ReturnWorkers(std::vector<std::unique_ptr<TWorker>>& Workers) {
  std::lock_guard<std::mutex> guard(Pool().Lock);
  auto& kept = Pool().Workers;
  for (auto& w : Workers)
    if (kept.size() < 64)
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

enum class TPath { Direct, Fft };

struct TCalc {
  TNgcImage Main, Pattern;
  const uint8_t* Lut = nullptr;
  TNgcOutput Out;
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
  TPatternBuffer PatternSpectrum; // conjugated, scaled by 1 / (ny nx), stored by columns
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
    if (fused) {
      if constexpr (k32)
        slow += SumsNormalizeRow(Norm, colS, colQp, pw, KOfRow(r), TW, out);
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
      if constexpr (std::is_same_v<decltype(KOfRow(r)), const double*>)
        slow += NormalizeRow(Norm, sw, sq, KOfRow(r), TW, out);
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
  // A column of PH squares stays in 32 bits while PH * 255^2 < 2^31.
  if (Calc.PH <= 33025)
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
  // the rows past the column length are carried along by the block copies, never used
  std::memset(Worker.Columns.get(), 0, sizeof(fftw_complex) * columns);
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
  FftCorrelateColumns(p, spectrum, Worker.Columns.get(), Calc.PatternSpectrum.Data.get(), rows);
  // The inverse rows a chunk at a time, rounded to the exact integers as the normalisation asks
  // for them. The residuals stay below 1/8 by the checked bound; one above 1/4 would mean the
  // bound failed, and the tile is then recomputed by the direct path.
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
  if (!(worst <= 0.25))
    ProcessDirect(Calc, Worker, Tile);
}

// ---- Engine choice and tile sizes

// Rough costs in nanoseconds on a current x86-64 core; they only steer the choice, the result
// is the same whichever path runs.
// Measured on a 2-core x86-64 with AVX-512 VNNI and scaled by instruction throughput for the
// other levels.
double DirectCostPerPosition(int PW, int PH, TSimdLevel Level) {
  const int64_t n = static_cast<int64_t>(PW) * PH;
  double macsPerNs = 2;
  // a tile product (16 x 16 positions) some 10 ns, the sums and the normalisation some 3.5 ns
  if (Level == TSimdLevel::Amx && n <= AmxMaxArea)
    return AmxProductsPerBlock(PW, PH) * (10.0 / 256) + 3.5;
  if (n <= SimdMaxArea) {
    switch (Level) {
    case TSimdLevel::Avx512Vnni:
      macsPerNs = 170;
      break;
    case TSimdLevel::Avx2:
      macsPerNs = 80;
      break;
    case TSimdLevel::Sse2:
      macsPerNs = 35;
      break;
    default:
      break;
    }
  }
  return static_cast<double>(n) / macsPerNs + 5.0;
}

double FftCostPerTile(int Ny, int Nx) {
  const double area = static_cast<double>(Ny) * Nx;
  double perPixel = 0.35 * std::log2(area) + 1.5;
  if (area > (1 << 19))
    perPixel *= 1.3; // past the second-level cache a tile runs at memory speed
  if ((Ny & (Ny - 1)) != 0 || (Nx & (Nx - 1)) != 0)
    perPixel *= 1.2;
  return area * perPixel;
}

std::vector<int> FftSides(int Minimum) {
  std::vector<int> sides;
  for (int64_t s = 8; s <= 16384; s *= 2) {
    if (s >= Minimum)
      sides.push_back(static_cast<int>(s));
    if (s >= 16 && 3 * s / 2 >= Minimum && 3 * s / 2 <= 12288)
      sides.push_back(static_cast<int>(3 * s / 2));
  }
  std::sort(sides.begin(), sides.end());
  return sides;
}

// Picks the tile size of least estimated cost whose rounding bound holds; false when none does.
// The cost is the time on Threads threads: whole tiles per thread, the pattern's transform
// (about half a tile) first.
bool ChooseFftTile(const TCalc& Calc, double Spp, int Threads, int& BestNy, int& BestNx,
                   double& BestCost) {
  const int ow = Calc.X1 - Calc.X0, oh = Calc.Y1 - Calc.Y0;
  BestCost = std::numeric_limits<double>::infinity();
  const std::vector<int> ys = FftSides(Calc.PH), xs = FftSides(Calc.PW);
  for (int ny : ys)
    for (int nx : xs) {
      const double area = static_cast<double>(ny) * nx;
      if (area > static_cast<double>(1 << 24)) // 128 MiB per real buffer
        continue;
      const int th = ny - Calc.PH + 1, tw = nx - Calc.PW + 1;
      // no tile needs to be much larger than the whole set of positions
      if (th > 2 * oh + 16 && ny > 8)
        continue;
      if (tw > 2 * ow + 16 && nx > 8)
        continue;
      if (FftErrorBound(ny, nx, Spp) > FftMaxBound)
        continue;
      const double tiles =
          std::ceil(static_cast<double>(oh) / th) * std::ceil(static_cast<double>(ow) / tw);
      const double cost = (0.5 + std::ceil(tiles / Threads)) * FftCostPerTile(ny, nx) +
                          static_cast<double>(ow) * oh * 4.0 / Threads;
      if (cost < BestCost) {
        BestCost = cost;
        BestNy = ny;
        BestNx = nx;
      }
    }
  return std::isfinite(BestCost);
}

// ---- The pool

void RunTiles(const TCalc& Calc, int Threads, const TNgcOptions& Options,
              std::vector<std::unique_ptr<TWorker>>& Workers) {
  const int tiles = Calc.TilesAcross * Calc.Bands;
  Threads = std::min(Threads, static_cast<int>(Workers.size()));
  std::mutex lock;
  std::condition_variable changed;
  int next = 0, limit = tiles, done = 0;
  bool stop = false;
  std::exception_ptr error;

  auto process = [&](int Worker, int Tile) {
    const TTileRect t = TileRect(Calc, Tile);
    if (Calc.Path == TPath::Fft)
      ProcessFft(Calc, *Workers[Worker], t);
    else
      ProcessDirect(Calc, *Workers[Worker], t);
  };
  auto take = [&]() -> int {
    std::unique_lock<std::mutex> guard(lock);
    changed.wait(guard, [&] { return stop || next >= tiles || next < limit; });
    if (stop || next >= tiles)
      return -1;
    return next++;
  };
  auto finish = [&] {
    std::lock_guard<std::mutex> guard(lock);
    ++done;
    changed.notify_all();
  };
  auto fail = [&] {
    std::lock_guard<std::mutex> guard(lock);
    if (!error)
      error = std::current_exception();
    stop = true;
    changed.notify_all();
  };
  auto work = [&](int Worker) {
    try {
      for (int tile = take(); tile >= 0; tile = take()) {
        process(Worker, tile);
        finish();
      }
    } catch (...) {
      fail();
    }
  };

  std::vector<std::thread> pool;
  pool.reserve(Threads - 1);
  try {
    for (int i = 1; i < Threads; ++i)
      pool.emplace_back(work, i);
  } catch (...) {
    fail(); // no thread could be started: the ones that run stop at their next tile
  }

  // The calling thread works too, and between its tiles it pauses the pool now and then so
  // that the caller can look at the map while nothing writes to it.
  using TClock = std::chrono::steady_clock;
  const auto interval = std::chrono::milliseconds(std::max(0, Options.ProgressIntervalMs));
  auto lastProgress = TClock::now();
  try {
    for (int tile = take(); tile >= 0; tile = take()) {
      process(0, tile);
      finish();
      if (Options.Progress && TClock::now() - lastProgress >= interval) {
        int boundary;
        {
          std::unique_lock<std::mutex> guard(lock);
          limit = next;
          changed.wait(guard, [&] { return stop || done == limit; });
          if (stop)
            break;
          boundary = limit;
        }
        const int band = boundary / Calc.TilesAcross;
        Options.Progress(boundary >= tiles ? Calc.Out.Height : Calc.Y0 + band * Calc.TH);
        {
          std::lock_guard<std::mutex> guard(lock);
          limit = tiles;
          changed.notify_all();
        }
        lastProgress = TClock::now();
      }
    }
  } catch (...) {
    fail();
  }
  {
    // a pause may still hold the others
    std::lock_guard<std::mutex> guard(lock);
    limit = tiles;
    changed.notify_all();
  }
  for (auto& t : pool)
    t.join();
  if (error) {
    try {
      std::rethrow_exception(error);
    } catch (const TFaultError& fault) {
      RaiseFault(fault.Kind);
    }
  }
}

// Pattern statistics, normalisation constants, the path and the tiles; false for a flat pattern.
bool Prepare(TCalc& Calc, const TNgcImage& Main, const TNgcImage& Pattern, const uint8_t* Lut,
             const TNgcOutput& Out, const TNgcOptions& Options) {
  const int64_t n = static_cast<int64_t>(Pattern.Width) * Pattern.Height;
  int64_t sp = 0;
  for (int j = 0; j < Pattern.Height; ++j)
    for (int i = 0; i < Pattern.Width; ++i)
      sp += Row(Pattern, j)[i];
  const int64_t mp = NgcRoundedMean(sp, n);
  int64_t spp = 0;
  for (int j = 0; j < Pattern.Height; ++j)
    for (int i = 0; i < Pattern.Width; ++i) {
      const int64_t d = Row(Pattern, j)[i] - mp;
      spp += d * d;
    }
  if (spp == 0)
    return false;

  Calc.Main = Main;
  Calc.Pattern = Pattern;
  Calc.Lut = Lut;
  Calc.Out = Out;
  Calc.PW = Pattern.Width;
  Calc.PH = Pattern.Height;
  Calc.N = n;
  Calc.X0 = 0;
  Calc.X1 = Main.Width - Pattern.Width + 1;
  Calc.Y0 = 0;
  Calc.Y1 = Main.Height - Pattern.Height + 1;

  Calc.Direct = PackDirectPattern(Pattern, ActiveSimdLevel());

  TNormConst base{};
  base.N = static_cast<double>(n);
  base.InvN = 1.0 / base.N;
  base.Mp = static_cast<double>(mp);
  base.Sp = static_cast<double>(sp);
  base.Spp = static_cast<double>(spp);
  base.Scale = 127.5 / std::sqrt(base.Spp);
  base.Lut = Lut;
  Calc.NormDirect = base;
  Calc.NormDirect.A = Calc.Direct.Offset; // sum w p = K + Offset * Sw
  Calc.NormDirect.C = 0;
  Calc.NormFft = base;
  // The FFT correlates w - 128 with p - mp: sum w p = K + mp * Sw + 128 * Sp - 128 * mp * n.
  Calc.NormFft.A = base.Mp;
  Calc.NormFft.C = 128.0 * base.Sp - 128.0 * base.Mp * base.N;

  const int ow = Calc.X1 - Calc.X0, oh = Calc.Y1 - Calc.Y0;
  const int threads = Options.Threads > 0 ? Options.Threads : NgcDefaultThreads();
  int ny = 0, nx = 0;
  double fftCost = 0;
  const bool fftPossible = Options.Engine != TNgcEngine::Direct &&
                           ChooseFftTile(Calc, base.Spp, threads, ny, nx, fftCost);
  if (fftPossible && GTileOverride.FftNy >= Calc.PH && GTileOverride.FftNx >= Calc.PW &&
      FftErrorBound(GTileOverride.FftNy, GTileOverride.FftNx, base.Spp) <= FftMaxBound) {
    ny = GTileOverride.FftNy;
    nx = GTileOverride.FftNx;
  }
  bool useFft = fftPossible;
  if (fftPossible && Options.Engine == TNgcEngine::Auto) {
    const double directCost = static_cast<double>(ow) * oh *
                              DirectCostPerPosition(Calc.PW, Calc.PH, Calc.Direct.Level) / threads;
    useFft = fftCost < directCost;
  }
  if (useFft) {
    Calc.Path = TPath::Fft;
    Calc.Ny = ny;
    Calc.Nx = nx;
    Calc.CostNs = fftCost;
    Calc.TW = nx - Calc.PW + 1;
    Calc.TH = ny - Calc.PH + 1;
  } else {
    Calc.Path = TPath::Direct;
    Calc.CostNs = static_cast<double>(ow) * oh *
                  DirectCostPerPosition(Calc.PW, Calc.PH, Calc.Direct.Level) / threads;
    Calc.TW = std::min(ow, GTileOverride.DirectW > 0 ? GTileOverride.DirectW : 256);
    // the tile kernel's rows are cheap enough that the rows above each tile (PH - 1 of them,
    // expanded and summed again) count: taller tiles
    const int height = Calc.Direct.Level == TSimdLevel::Amx ? 128 : 64;
    Calc.TH = std::min(oh, GTileOverride.DirectH > 0 ? GTileOverride.DirectH : height);
  }
  Calc.TilesAcross = (ow + Calc.TW - 1) / Calc.TW;
  Calc.Bands = (oh + Calc.TH - 1) / Calc.TH;
  // More threads than tiles would idle; a mistaken huge setting is capped. A job of a few
  // milliseconds runs on the calling thread alone: starting a worker, with its stack and buffers
  // on fresh pages, costs more than it saves.
  Calc.Threads = std::clamp(threads, 1, std::min(Calc.TilesAcross * Calc.Bands, NgcMaxThreads));
  if (Options.Threads <= 0 && Calc.CostNs * threads < SmallJobNs)
    Calc.Threads = 1;
  return true;
}

// The plans and the pattern's spectrum (p - mp, zero-padded, conjugated, scaled by 1 / area).
void PreparePatternSpectrum(TCalc& Calc, TWorker& Worker) {
  const int ny = Calc.Ny, nx = Calc.Nx;
  Calc.Plans = &FftPlans(ny, nx, false);
  const TFftPlans& p = *Calc.Plans;
  EnsureFftBuffers(Worker, p);
  const size_t bins = static_cast<size_t>(p.Hx) * p.ColStride;
  Calc.PatternSpectrum = TakePatternBuffer(bins);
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
      Worker.Chunk.get(), Worker.Spectrum.get());
  FftForwardColumns(p, Worker.Spectrum.get(), Worker.Columns.get(),
                    Calc.PatternSpectrum.Data.get());
  const double scale = 1.0 / (static_cast<double>(ny) * nx);
  fftw_complex* s = Calc.PatternSpectrum.Data.get();
  for (size_t i = 0; i < bins; ++i) {
    s[i][0] *= scale;
    s[i][1] *= -scale; // the conjugate turns the convolution into a correlation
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

void ComputeNgcMap(const TNgcImage& Main, const TNgcImage& Pattern, const uint8_t Lut[256],
                   const TNgcOutput& Out, const TNgcOptions& Options) {
  PatternArea(Pattern);
  CheckImage(Main);
  Assert(Lut != nullptr, QStringLiteral("No palette lookup"));
  Assert(Out.Width == Main.Width && Out.Height == Main.Height &&
             (Out.Width == 0 || Out.Height == 0 ||
              (Out.Bits != nullptr && std::abs(Out.Stride) >= Out.Width)),
         QStringLiteral("The map must have the size of the main image"));

  // The top-left corners of the windows that lie wholly inside the main image.
  const int x0 = 0, x1 = Main.Width - Pattern.Width + 1;
  const int y0 = 0, y1 = Main.Height - Pattern.Height + 1;
  const auto finished = [&] {
    if (Options.Progress)
      Options.Progress(Out.Height);
  };
  if (x1 <= x0 || y1 <= y0) {
    finished();
    return;
  }

  if (Options.Engine == TNgcEngine::Reference) {
    ComputeReferenceMap(Main, Pattern, Lut, Out, Options);
    finished();
    return;
  }

  TCalc c;
  if (!Prepare(c, Main, Pattern, Lut, Out, Options)) {
    // A flat pattern: every coefficient is Sxy = 0, every level 128.
    for (int y = y0; y < y1; ++y)
      std::memset(Out.Bits + static_cast<ptrdiff_t>(y) * Out.Stride + x0, Lut[128], x1 - x0);
    finished();
    return;
  }
  const int threads = c.Threads;
  std::vector<std::unique_ptr<TWorker>> workers = TakeWorkers(threads);
  try {
    if (c.Path == TPath::Fft)
      PreparePatternSpectrum(c, *workers[0]);
    RunTiles(c, threads, Options, workers);
  } catch (...) {
    ReturnWorkers(workers);
    ReturnPatternBuffer(c.PatternSpectrum);
    throw;
  }
  ReturnWorkers(workers);
  ReturnPatternBuffer(c.PatternSpectrum);
  finished();
}
