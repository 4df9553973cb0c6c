// The fast exact correlation engine: set-up, tiling, window sums, the FFT path and the pool of
// worker threads. The inner loops are in ngcFastKernels.cpp, the FFTW plans in ngcFastFft.cpp.
//
// Why the result is exact. Per position everything is an integer: the window sum Sw and sum of
// squares Sq (running column sums), the cross-correlation K (FFT outputs rounded to integers,
// their error bounded below 1/8, or integer dot products), the means (integer-corrected
// rounding) and from them Sxy = Swp - mp*Sw - mw*Sp + n*mw*mp, Sww = Sq - 2*mw*Sw + n*mw^2.
// All of them stay below 255^2 * 2^31 < 2^53, so double arithmetic on them is exact. Only the
// coefficient is rounded: computed in double as v = Sxy * (127.5 / sqrt(Spp)) / sqrt(Sww) + 127.5
// it has six roundings of relative size at most 2^-53, so |v - exact| <= 893 * 2^-53; the
// definition's own value (80-bit coefficient rounded to a double, 80-bit mapping) differs from
// the exact one by at most 128 * 2^-53 + 400 * 2^-64. Where v lies farther than kLevelSlack
// (2^-30, some 8000 times the sum) from every tie k + 0.5, both round to the same byte; where it
// does not, and where the coefficient comes within that slack of +-1 (so that the definition's
// range assertion is evaluated as written), the definition's 80-bit formula is evaluated.

#include "ngcFastCorrel.h"

#include "ngcAppUtils.h"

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
constexpr int kMaxThreads = 256;
// Below this estimated time (on one thread) the default thread count is one.
constexpr double kSmallJobNs = 2e6;
std::atomic<int> GDefaultThreads{0};
TTileOverride GTileOverride;
} // namespace

void ngcfast::SetTileOverride(const TTileOverride& tiles) {
  GTileOverride = tiles;
}

int NgcDefaultThreads() {
  const int set = GDefaultThreads.load();
  if (set > 0)
    return set;
  const unsigned hw = std::thread::hardware_concurrency();
  return hw > 0 ? static_cast<int>(hw) : 1;
}

void SetNgcDefaultThreads(int threads) {
  GDefaultThreads.store(std::max(0, threads));
}

// ---------------------------------------------------------------------------------------------
// The definition, piece by piece

namespace {

[[noreturn]] void RaiseFault(TFault kind) {
  if (kind == TFault::ByteRange)
    throw ERangeError();
  Assert(false, QStringLiteral("The correlation coefficient lies outside -1..1"));
  throw ERangeError(); // not reached
}

} // namespace

int64_t NgcRoundedMean(int64_t sum, int64_t count) {
  Assert(count > 0 && sum >= 0);
  const int64_t q = sum / count;
  const int64_t r2 = 2 * (sum % count);
  if (r2 > count || (r2 == count && (q & 1) != 0))
    return q + 1;
  return q;
}

double NgcCoefficient(double sxy, double spp, double sww) {
  try {
    return ExactCoefficient(sxy, spp, sww);
  } catch (const TFaultError& fault) {
    RaiseFault(fault.Kind);
  }
}

namespace {

void CheckImage(const TNgcImage& image) {
  Assert(image.Width >= 0 && image.Height >= 0, QStringLiteral("Negative image size"));
  Assert(image.Width == 0 || image.Height == 0 ||
             (image.Bits != nullptr && std::abs(image.Stride) >= image.Width),
         QStringLiteral("Image rows are not readable"));
}

inline const uint8_t* Row(const TNgcImage& image, int y) {
  return image.Bits + static_cast<ptrdiff_t>(y) * image.Stride;
}

int64_t PatternArea(const TNgcImage& pattern) {
  CheckImage(pattern);
  Assert(pattern.Width > 0 && pattern.Height > 0, QStringLiteral("The input image is empty!"));
  return CheckedMul<int32_t>(pattern.Width, pattern.Height);
}

// The level of one position as the definition computes it: the window (inside the main image)
// copied, both blocks made zero-mean, three sums of 32-bit products in double accumulators, the
// 80-bit coefficient and mapping.
uint8_t ReferenceLevel(const TNgcImage& main, const TNgcImage& pattern, int x, int y,
                       const std::vector<int32_t>& zeroMeanPattern, double spp,
                       std::vector<int32_t>& window) {
  const int pw = pattern.Width, ph = pattern.Height;
  int64_t sum = 0;
  for (int j = 0; j < ph; ++j)
    for (int i = 0; i < pw; ++i) {
      const int v = Row(main, y + j)[x + i];
      window[static_cast<size_t>(j) * pw + i] = v;
      sum += v;
    }
  const int64_t n = static_cast<int64_t>(pw) * ph;
  const int32_t mean = static_cast<int32_t>(NgcRoundedMean(sum, n));
  for (auto& v : window)
    v -= mean;
  double sxy = 0, sww = 0;
  for (size_t t = 0; t < window.size(); ++t)
    sxy += static_cast<int32_t>(window[t] * zeroMeanPattern[t]);
  for (size_t t = 0; t < window.size(); ++t)
    sww += static_cast<int32_t>(window[t] * window[t]);
  return CorrelationToByte(NgcCoefficient(sxy, spp, sww));
}

std::vector<int32_t> ZeroMeanPattern(const TNgcImage& pattern, double& spp) {
  const int pw = pattern.Width, ph = pattern.Height;
  std::vector<int32_t> values(static_cast<size_t>(pw) * ph);
  int64_t sum = 0;
  for (int j = 0; j < ph; ++j)
    for (int i = 0; i < pw; ++i)
      sum += Row(pattern, j)[i];
  const int32_t mean = static_cast<int32_t>(NgcRoundedMean(sum, static_cast<int64_t>(pw) * ph));
  spp = 0;
  for (int j = 0; j < ph; ++j)
    for (int i = 0; i < pw; ++i) {
      const int32_t v = Row(pattern, j)[i] - mean;
      values[static_cast<size_t>(j) * pw + i] = v;
      spp += static_cast<int32_t>(v * v);
    }
  return values;
}

} // namespace

uint8_t NgcReferenceValue(const TNgcImage& main, const TNgcImage& pattern, int x, int y) {
  CheckImage(main);
  PatternArea(pattern);
  Assert(x >= 0 && y >= 0 && x <= main.Width - pattern.Width && y <= main.Height - pattern.Height,
         QStringLiteral("Window position outside the main image"));
  double spp = 0;
  const std::vector<int32_t> p = ZeroMeanPattern(pattern, spp);
  std::vector<int32_t> window(p.size());
  return ReferenceLevel(main, pattern, x, y, p, spp, window);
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

std::vector<std::unique_ptr<TWorker>> TakeWorkers(int count) {
  std::vector<std::unique_ptr<TWorker>> workers;
  {
    std::lock_guard<std::mutex> guard(Pool().Lock);
    auto& kept = Pool().Workers;
    while (static_cast<int>(workers.size()) < count && !kept.empty()) {
      workers.push_back(std::move(kept.back()));
      kept.pop_back();
    }
  }
  while (static_cast<int>(workers.size()) < count)
    workers.push_back(std::make_unique<TWorker>());
  return workers;
}

void ReturnWorkers(std::vector<std::unique_ptr<TWorker>>& workers) {
  std::lock_guard<std::mutex> guard(Pool().Lock);
  auto& kept = Pool().Workers;
  for (auto& w : workers)
    if (kept.size() < 64)
      kept.push_back(std::move(w));
  workers.clear();
}

TPatternBuffer TakePatternBuffer(size_t size) {
  TPatternBuffer buffer;
  {
    std::lock_guard<std::mutex> guard(Pool().Lock);
    if (Pool().Pattern.Size == size)
      buffer = std::move(Pool().Pattern);
    Pool().Pattern.Size = 0;
  }
  if (buffer.Size != size) {
    buffer.Data = MakePageBuffer<fftw_complex>(size);
    buffer.Size = size;
  }
  return buffer;
}

void ReturnPatternBuffer(TPatternBuffer& buffer) {
  if (!buffer.Data)
    return;
  std::lock_guard<std::mutex> guard(Pool().Lock);
  Pool().Pattern = std::move(buffer);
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

// Rows [y0, y0 + rows) and columns [x0, x0 + cols) of the main image into buf (stride
// allocCols), zeros outside the image and in columns cols .. allocCols - 1.
void FillRegion(const TCalc& c, int x0, int y0, int rows, int cols, int allocCols, uint8_t* buf) {
  const int inside = std::clamp(c.Main.Width - x0, 0, cols);
  for (int r = 0; r < rows; ++r) {
    uint8_t* dst = buf + static_cast<ptrdiff_t>(r) * allocCols;
    const int y = y0 + r;
    int copied = 0;
    if (y < c.Main.Height && inside > 0) {
      std::memcpy(dst, Row(c.Main, y) + x0, inside);
      copied = inside;
    }
    std::memset(dst + copied, 0, allocCols - copied);
  }
}

// Window sums by running column sums over the region, then the normalisation, one row of
// positions at a time, straight into the map.
// kRow(r) gives the cross-correlation values of row r of the tile (rows in ascending order).
template <typename Q, typename KRow>
int SumsAndNormalize(const TCalc& c, const TNormConst& norm, TWorker& w, std::vector<Q>& colQ,
                     const uint8_t* region, ptrdiff_t rs, int th, int tw, KRow&& kRow, int x0,
                     int y0) {
  const int pw = c.PW, ph = c.PH;
  const int cols = tw + pw - 1;
  w.ColS.assign(cols, 0);
  colQ.assign(cols, 0);
  w.Sw.resize(tw);
  w.Sq.resize(tw);
  int32_t* colS = w.ColS.data();
  Q* colQp = colQ.data();
  constexpr bool k32 = std::is_same_v<Q, int32_t>;
  const bool fused = k32 && FusedSumsUsable(ph, c.N);
  for (int j = 0; j < ph; ++j) {
    const uint8_t* row = region + j * rs;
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
  for (int r = 0; r < th; ++r) {
    uint8_t* out = c.Out.Bits + static_cast<ptrdiff_t>(y0 + r) * c.Out.Stride + x0;
    if (fused) {
      if constexpr (k32)
        slow += SumsNormalizeRow(norm, colS, colQp, pw, kRow(r), tw, out);
    } else {
      double* sw = w.Sw.data();
      double* sq = w.Sq.data();
      if constexpr (k32) {
        WindowSums(colS, colQp, pw, tw, sw, sq);
      } else {
        int64_t s = 0, q = 0;
        for (int x = 0; x < pw; ++x) {
          s += colS[x];
          q += colQp[x];
        }
        sw[0] = static_cast<double>(s);
        sq[0] = static_cast<double>(q);
        for (int x = 1; x < tw; ++x) {
          s += colS[x + pw - 1] - colS[x - 1];
          q += static_cast<int64_t>(colQp[x + pw - 1]) - colQp[x - 1];
          sw[x] = static_cast<double>(s);
          sq[x] = static_cast<double>(q);
        }
      }
      if constexpr (std::is_same_v<decltype(kRow(r)), const double*>)
        slow += NormalizeRow(norm, sw, sq, kRow(r), tw, out);
    }
    if (r + 1 < th) {
      const uint8_t* add = region + (r + ph) * rs;
      const uint8_t* sub = region + r * rs;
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

template <typename KRow>
int Normalize(const TCalc& c, const TNormConst& norm, TWorker& w, const uint8_t* region,
              ptrdiff_t rs, int th, int tw, KRow&& kRow, int x0, int y0) {
  // A column of PH squares stays in 32 bits while PH * 255^2 < 2^31.
  if (c.PH <= 33025)
    return SumsAndNormalize(c, norm, w, w.ColQ32, region, rs, th, tw, kRow, x0, y0);
  return SumsAndNormalize(c, norm, w, w.ColQ64, region, rs, th, tw, kRow, x0, y0);
}

struct TTileRect {
  int X0, Y0, W, H;
};

TTileRect TileRect(const TCalc& c, int tile) {
  const int band = tile / c.TilesAcross, col = tile % c.TilesAcross;
  TTileRect t;
  t.X0 = c.X0 + col * c.TW;
  t.Y0 = c.Y0 + band * c.TH;
  t.W = std::min(c.TW, c.X1 - t.X0);
  t.H = std::min(c.TH, c.Y1 - t.Y0);
  return t;
}

void ProcessDirect(const TCalc& c, TWorker& w, const TTileRect& t) {
  const int twp = (t.W + kDirectBlock - 1) / kDirectBlock * kDirectBlock;
  const int rows = t.H + c.PH - 1;
  const int cols = t.W + c.PW - 1;
  const int alloc = std::max(twp + c.Direct.Groups * c.Direct.Lanes + 4, cols);
  w.Region.resize(static_cast<size_t>(rows) * alloc);
  FillRegion(c, t.X0, t.Y0, rows, cols, alloc, w.Region.data());
  if (c.Direct.Level == TSimdLevel::Amx) {
    w.K32.resize(static_cast<size_t>((t.H + 31) / 32 * 32) * twp);
    DirectTileAmx(c.Direct, w.Region.data(), alloc, t.H, t.W, w.K32.data(), twp, w.Direct);
    const uint32_t* k = w.K32.data();
    if (FusedSumsUsable(c.PH, c.N)) {
      Normalize(
          c, c.NormDirect, w, w.Region.data(), alloc, t.H, t.W,
          [k, twp](int r) { return k + static_cast<ptrdiff_t>(r) * twp; }, t.X0, t.Y0);
      return;
    }
    w.K.resize(static_cast<size_t>(t.H) * twp);
    std::copy(k, k + static_cast<size_t>(t.H) * twp, w.K.begin());
  } else {
    w.K.resize(static_cast<size_t>(t.H) * twp);
    DirectTile(c.Direct, w.Region.data(), alloc, t.H, t.W, w.K.data(), twp, w.Direct);
  }
  const double* k = w.K.data();
  Normalize(
      c, c.NormDirect, w, w.Region.data(), alloc, t.H, t.W,
      [k, twp](int r) { return k + static_cast<ptrdiff_t>(r) * twp; }, t.X0, t.Y0);
}

void EnsureFftBuffers(TWorker& w, const TFftPlans& p) {
  const size_t chunk = static_cast<size_t>(kFftRowChunk) * p.Nx;
  const size_t spectrum = static_cast<size_t>(p.Ny) * p.Hx;
  const size_t columns = static_cast<size_t>(p.ColStride) * kFftBlock;
  if (w.ChunkSize == chunk && w.SpectrumSize == spectrum && w.ColumnsSize == columns)
    return;
  w.ChunkSize = w.SpectrumSize = w.ColumnsSize = 0;
  w.Chunk = MakePageBuffer<double>(chunk);
  w.Spectrum = MakePageBuffer<fftw_complex>(spectrum);
  w.Columns = MakePageBuffer<fftw_complex>(columns);
  // the rows past the column length are carried along by the block copies, never used
  std::memset(w.Columns.get(), 0, sizeof(fftw_complex) * columns);
  w.ChunkSize = chunk;
  w.SpectrumSize = spectrum;
  w.ColumnsSize = columns;
}

void ProcessFft(const TCalc& c, TWorker& w, const TTileRect& t) {
  const TFftPlans& p = *c.Plans;
  const int nx = c.Nx;
  EnsureFftBuffers(w, p);
  w.Region.resize(static_cast<size_t>(c.Ny) * nx);
  FillRegion(c, t.X0, t.Y0, c.Ny, nx, nx, w.Region.data());
  const uint8_t* region = w.Region.data();
  double* chunk = w.Chunk.get();
  fftw_complex* spectrum = w.Spectrum.get();
  FftForwardRows(
      p,
      [region, nx](int r0, double* rows) {
        BytesToCentered(region + static_cast<size_t>(r0) * nx, rows,
                        static_cast<size_t>(kFftRowChunk) * nx);
      },
      chunk, spectrum);
  const int rows = std::min(c.Ny, (t.H + kFftRowChunk - 1) / kFftRowChunk * kFftRowChunk);
  FftCorrelateColumns(p, spectrum, w.Columns.get(), c.PatternSpectrum.Data.get(), rows);
  // The inverse rows a chunk at a time, rounded to the exact integers as the normalisation asks
  // for them. The residuals stay below 1/8 by the checked bound; one above 1/4 would mean the
  // bound failed, and the tile is then recomputed by the direct path.
  double worst = 0;
  int loaded = -1;
  const int th = t.H, tw = t.W;
  Normalize(
      c, c.NormFft, w, region, nx, th, tw,
      [&](int r) {
        const int r0 = r - r % kFftRowChunk;
        if (r0 != loaded) {
          FftInverseRows(p, spectrum, r0, chunk);
          for (int i = r0; i < std::min(th, r0 + kFftRowChunk); ++i)
            worst = std::max(worst, RoundToIntegers(chunk + static_cast<size_t>(i - r0) * nx, tw));
          loaded = r0;
        }
        return static_cast<const double*>(chunk + static_cast<size_t>(r - r0) * nx);
      },
      t.X0, t.Y0);
  if (!(worst <= 0.25))
    ProcessDirect(c, w, t);
}

// ---- Engine choice and tile sizes

// Rough costs in nanoseconds on a current x86-64 core; they only steer the choice, the result
// is the same whichever path runs.
// Measured on a 2-core x86-64 with AVX-512 VNNI and scaled by instruction throughput for the
// other levels.
double DirectCostPerPosition(int pw, int ph, TSimdLevel level) {
  const int64_t n = static_cast<int64_t>(pw) * ph;
  double macsPerNs = 2;
  // a tile product (16 x 16 positions) some 10 ns, the sums and the normalisation some 3.5 ns
  if (level == TSimdLevel::Amx && n <= kAmxMaxArea)
    return AmxProductsPerBlock(pw, ph) * (10.0 / 256) + 3.5;
  if (n <= kSimdMaxArea) {
    switch (level) {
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

double FftCostPerTile(int ny, int nx) {
  const double area = static_cast<double>(ny) * nx;
  double perPixel = 0.35 * std::log2(area) + 1.5;
  if (area > (1 << 19))
    perPixel *= 1.3; // past the second-level cache a tile runs at memory speed
  if ((ny & (ny - 1)) != 0 || (nx & (nx - 1)) != 0)
    perPixel *= 1.2;
  return area * perPixel;
}

std::vector<int> FftSides(int minimum) {
  std::vector<int> sides;
  for (int64_t s = 8; s <= 16384; s *= 2) {
    if (s >= minimum)
      sides.push_back(static_cast<int>(s));
    if (s >= 16 && 3 * s / 2 >= minimum && 3 * s / 2 <= 12288)
      sides.push_back(static_cast<int>(3 * s / 2));
  }
  std::sort(sides.begin(), sides.end());
  return sides;
}

// Picks the tile size of least estimated cost whose rounding bound holds; false when none does.
// The cost is the time on `threads` threads: whole tiles per thread, the pattern's transform
// (about half a tile) first.
bool ChooseFftTile(const TCalc& c, double spp, int threads, int& bestNy, int& bestNx,
                   double& bestCost) {
  const int ow = c.X1 - c.X0, oh = c.Y1 - c.Y0;
  bestCost = std::numeric_limits<double>::infinity();
  const std::vector<int> ys = FftSides(c.PH), xs = FftSides(c.PW);
  for (int ny : ys)
    for (int nx : xs) {
      const double area = static_cast<double>(ny) * nx;
      if (area > static_cast<double>(1 << 24)) // 128 MiB per real buffer
        continue;
      const int th = ny - c.PH + 1, tw = nx - c.PW + 1;
      // no tile needs to be much larger than the whole set of positions
      if (th > 2 * oh + 16 && ny > 8)
        continue;
      if (tw > 2 * ow + 16 && nx > 8)
        continue;
      if (FftErrorBound(ny, nx, spp) > kFftMaxBound)
        continue;
      const double tiles =
          std::ceil(static_cast<double>(oh) / th) * std::ceil(static_cast<double>(ow) / tw);
      const double cost = (0.5 + std::ceil(tiles / threads)) * FftCostPerTile(ny, nx) +
                          static_cast<double>(ow) * oh * 4.0 / threads;
      if (cost < bestCost) {
        bestCost = cost;
        bestNy = ny;
        bestNx = nx;
      }
    }
  return std::isfinite(bestCost);
}

// ---- The pool

void RunTiles(const TCalc& c, int threads, const TNgcOptions& options,
              std::vector<std::unique_ptr<TWorker>>& workers) {
  const int tiles = c.TilesAcross * c.Bands;
  threads = std::min(threads, static_cast<int>(workers.size()));
  std::mutex lock;
  std::condition_variable changed;
  int next = 0, limit = tiles, done = 0;
  bool stop = false;
  std::exception_ptr error;

  auto process = [&](int worker, int tile) {
    const TTileRect t = TileRect(c, tile);
    if (c.Path == TPath::Fft)
      ProcessFft(c, *workers[worker], t);
    else
      ProcessDirect(c, *workers[worker], t);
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
  auto work = [&](int worker) {
    try {
      for (int tile = take(); tile >= 0; tile = take()) {
        process(worker, tile);
        finish();
      }
    } catch (...) {
      fail();
    }
  };

  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  try {
    for (int i = 1; i < threads; ++i)
      pool.emplace_back(work, i);
  } catch (...) {
    fail(); // no thread could be started: the ones that run stop at their next tile
  }

  // The calling thread works too, and between its tiles it pauses the pool now and then so
  // that the caller can look at the map while nothing writes to it.
  using TClock = std::chrono::steady_clock;
  const auto interval = std::chrono::milliseconds(std::max(0, options.ProgressIntervalMs));
  auto lastProgress = TClock::now();
  try {
    for (int tile = take(); tile >= 0; tile = take()) {
      process(0, tile);
      finish();
      if (options.Progress && TClock::now() - lastProgress >= interval) {
        int boundary;
        {
          std::unique_lock<std::mutex> guard(lock);
          limit = next;
          changed.wait(guard, [&] { return stop || done == limit; });
          if (stop)
            break;
          boundary = limit;
        }
        const int band = boundary / c.TilesAcross;
        options.Progress(boundary >= tiles ? c.Out.Height : c.Y0 + band * c.TH);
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
bool Prepare(TCalc& c, const TNgcImage& main, const TNgcImage& pattern, const uint8_t* lut,
             const TNgcOutput& out, const TNgcOptions& options) {
  const int64_t n = static_cast<int64_t>(pattern.Width) * pattern.Height;
  int64_t sp = 0;
  for (int j = 0; j < pattern.Height; ++j)
    for (int i = 0; i < pattern.Width; ++i)
      sp += Row(pattern, j)[i];
  const int64_t mp = NgcRoundedMean(sp, n);
  int64_t spp = 0;
  for (int j = 0; j < pattern.Height; ++j)
    for (int i = 0; i < pattern.Width; ++i) {
      const int64_t d = Row(pattern, j)[i] - mp;
      spp += d * d;
    }
  if (spp == 0)
    return false;

  c.Main = main;
  c.Pattern = pattern;
  c.Lut = lut;
  c.Out = out;
  c.PW = pattern.Width;
  c.PH = pattern.Height;
  c.N = n;
  c.X0 = 0;
  c.X1 = main.Width - pattern.Width + 1;
  c.Y0 = 0;
  c.Y1 = main.Height - pattern.Height + 1;

  c.Direct = PackDirectPattern(pattern, ActiveSimdLevel());

  TNormConst base{};
  base.N = static_cast<double>(n);
  base.InvN = 1.0 / base.N;
  base.Mp = static_cast<double>(mp);
  base.Sp = static_cast<double>(sp);
  base.Spp = static_cast<double>(spp);
  base.Scale = 127.5 / std::sqrt(base.Spp);
  base.Lut = lut;
  c.NormDirect = base;
  c.NormDirect.A = c.Direct.Offset; // sum w p = K + Offset * Sw
  c.NormDirect.C = 0;
  c.NormFft = base;
  // The FFT correlates w - 128 with p - mp: sum w p = K + mp * Sw + 128 * Sp - 128 * mp * n.
  c.NormFft.A = base.Mp;
  c.NormFft.C = 128.0 * base.Sp - 128.0 * base.Mp * base.N;

  const int ow = c.X1 - c.X0, oh = c.Y1 - c.Y0;
  const int threads = options.Threads > 0 ? options.Threads : NgcDefaultThreads();
  int ny = 0, nx = 0;
  double fftCost = 0;
  const bool fftPossible =
      options.Engine != TNgcEngine::Direct && ChooseFftTile(c, base.Spp, threads, ny, nx, fftCost);
  if (fftPossible && GTileOverride.FftNy >= c.PH && GTileOverride.FftNx >= c.PW &&
      FftErrorBound(GTileOverride.FftNy, GTileOverride.FftNx, base.Spp) <= kFftMaxBound) {
    ny = GTileOverride.FftNy;
    nx = GTileOverride.FftNx;
  }
  bool useFft = fftPossible;
  if (fftPossible && options.Engine == TNgcEngine::Auto) {
    const double directCost =
        static_cast<double>(ow) * oh * DirectCostPerPosition(c.PW, c.PH, c.Direct.Level) / threads;
    useFft = fftCost < directCost;
  }
  if (useFft) {
    c.Path = TPath::Fft;
    c.Ny = ny;
    c.Nx = nx;
    c.CostNs = fftCost;
    c.TW = nx - c.PW + 1;
    c.TH = ny - c.PH + 1;
  } else {
    c.Path = TPath::Direct;
    c.CostNs =
        static_cast<double>(ow) * oh * DirectCostPerPosition(c.PW, c.PH, c.Direct.Level) / threads;
    c.TW = std::min(ow, GTileOverride.DirectW > 0 ? GTileOverride.DirectW : 256);
    // the tile kernel's rows are cheap enough that the rows above each tile (PH - 1 of them,
    // expanded and summed again) count: taller tiles
    const int height = c.Direct.Level == TSimdLevel::Amx ? 128 : 64;
    c.TH = std::min(oh, GTileOverride.DirectH > 0 ? GTileOverride.DirectH : height);
  }
  c.TilesAcross = (ow + c.TW - 1) / c.TW;
  c.Bands = (oh + c.TH - 1) / c.TH;
  // More threads than tiles would idle; a mistaken huge setting is capped. A job of a few
  // milliseconds runs on the calling thread alone: starting a worker, with its stack and buffers
  // on fresh pages, costs more than it saves.
  c.Threads = std::clamp(threads, 1, std::min(c.TilesAcross * c.Bands, kMaxThreads));
  if (options.Threads <= 0 && c.CostNs * threads < kSmallJobNs)
    c.Threads = 1;
  return true;
}

// The plans and the pattern's spectrum (p - mp, zero-padded, conjugated, scaled by 1 / area).
void PreparePatternSpectrum(TCalc& c, TWorker& w) {
  const int ny = c.Ny, nx = c.Nx;
  c.Plans = &FftPlans(ny, nx, false);
  const TFftPlans& p = *c.Plans;
  EnsureFftBuffers(w, p);
  const size_t bins = static_cast<size_t>(p.Hx) * p.ColStride;
  c.PatternSpectrum = TakePatternBuffer(bins);
  const TCalc& calc = c;
  FftForwardRows(
      p,
      [&calc, nx](int r0, double* rows) {
        std::fill(rows, rows + static_cast<size_t>(kFftRowChunk) * nx, 0.0);
        for (int j = r0; j < std::min(calc.PH, r0 + kFftRowChunk); ++j)
          for (int i = 0; i < calc.PW; ++i)
            rows[static_cast<size_t>(j - r0) * nx + i] =
                static_cast<double>(Row(calc.Pattern, j)[i]) - calc.NormFft.Mp;
      },
      w.Chunk.get(), w.Spectrum.get());
  FftForwardColumns(p, w.Spectrum.get(), w.Columns.get(), c.PatternSpectrum.Data.get());
  const double scale = 1.0 / (static_cast<double>(ny) * nx);
  fftw_complex* s = c.PatternSpectrum.Data.get();
  for (size_t i = 0; i < bins; ++i) {
    s[i][0] *= scale;
    s[i][1] *= -scale; // the conjugate turns the convolution into a correlation
  }
}

const char* LevelName(TSimdLevel level) {
  switch (level) {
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

bool PlanNgcMap(const TNgcImage& main, const TNgcImage& pattern, const TNgcOptions& options) {
  PatternArea(pattern);
  CheckImage(main);
  if (main.Width < pattern.Width || main.Height < pattern.Height ||
      options.Engine == TNgcEngine::Reference || options.Engine == TNgcEngine::Direct)
    return false;
  TCalc c;
  if (!Prepare(c, main, pattern, nullptr, {}, options) || c.Path != TPath::Fft)
    return false;
  return FftPlans(c.Ny, c.Nx, true).Measured;
}

std::string ngcfast::DescribeEngine(const TNgcImage& main, const TNgcImage& pattern,
                                    const TNgcOptions& options) {
  PatternArea(pattern);
  if (main.Width < pattern.Width || main.Height < pattern.Height)
    return "none";
  if (options.Engine == TNgcEngine::Reference)
    return "reference";
  TCalc c;
  if (!Prepare(c, main, pattern, nullptr, {}, options))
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

void ComputeReferenceMap(const TNgcImage& main, const TNgcImage& pattern, const uint8_t* lut,
                         const TNgcOutput& out, int x0, int x1, int y0, int y1,
                         const TNgcOptions& options) {
  double spp = 0;
  const std::vector<int32_t> p = ZeroMeanPattern(pattern, spp);
  std::vector<int32_t> window(p.size());
  using TClock = std::chrono::steady_clock;
  auto lastProgress = TClock::now();
  for (int y = y0; y < y1; ++y) {
    uint8_t* row = out.Bits + static_cast<ptrdiff_t>(y) * out.Stride;
    for (int x = x0; x < x1; ++x)
      row[x] = lut[ReferenceLevel(main, pattern, x, y, p, spp, window)];
    if (options.Progress &&
        TClock::now() - lastProgress >= std::chrono::milliseconds(options.ProgressIntervalMs)) {
      options.Progress(y + 1);
      lastProgress = TClock::now();
    }
  }
}

} // namespace

void ComputeNgcMap(const TNgcImage& main, const TNgcImage& pattern, const uint8_t lut[256],
                   const TNgcOutput& out, const TNgcOptions& options) {
  PatternArea(pattern);
  CheckImage(main);
  Assert(lut != nullptr, QStringLiteral("No palette lookup"));
  Assert(out.Width == main.Width && out.Height == main.Height &&
             (out.Width == 0 || out.Height == 0 ||
              (out.Bits != nullptr && std::abs(out.Stride) >= out.Width)),
         QStringLiteral("The map must have the size of the main image"));

  // The top-left corners of the windows that lie wholly inside the main image.
  const int x0 = 0, x1 = main.Width - pattern.Width + 1;
  const int y0 = 0, y1 = main.Height - pattern.Height + 1;
  const auto finished = [&] {
    if (options.Progress)
      options.Progress(out.Height);
  };
  if (x1 <= x0 || y1 <= y0) {
    finished();
    return;
  }

  if (options.Engine == TNgcEngine::Reference) {
    ComputeReferenceMap(main, pattern, lut, out, x0, x1, y0, y1, options);
    finished();
    return;
  }

  TCalc c;
  if (!Prepare(c, main, pattern, lut, out, options)) {
    // A flat pattern: every coefficient is Sxy = 0, every level 128.
    for (int y = y0; y < y1; ++y)
      std::memset(out.Bits + static_cast<ptrdiff_t>(y) * out.Stride + x0, lut[128], x1 - x0);
    finished();
    return;
  }
  const int threads = c.Threads;
  std::vector<std::unique_ptr<TWorker>> workers = TakeWorkers(threads);
  try {
    if (c.Path == TPath::Fft)
      PreparePatternSpectrum(c, *workers[0]);
    RunTiles(c, threads, options, workers);
  } catch (...) {
    ReturnWorkers(workers);
    ReturnPatternBuffer(c.PatternSpectrum);
    throw;
  }
  ReturnWorkers(workers);
  ReturnPatternBuffer(c.PatternSpectrum);
  finished();
}
