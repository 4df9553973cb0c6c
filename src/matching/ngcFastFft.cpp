// FFTW plans of the fast correlation engine, the wisdom kept between runs, and the rounding bound
// of its FFT path.

#include "Errors.h"
#include "FileUtils.h"
#include "ngcFastInternal.h"

#include <QByteArray>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <tuple>
#include <utility>

namespace ngcfast {

namespace {

std::mutex& PlannerLock() {
  static std::mutex lock;
  return lock;
}

int CeilLog2(int v) {
  int k = 0;
  while ((1LL << k) < v)
    ++k;
  return k;
}

} // namespace

namespace {

// count contiguous columns of length ny, stride apart, in place.
fftw_plan Columns(int ny, int stride, int count, fftw_complex* data, int sign, unsigned flags) {
  const int n[1] = {ny};
  return fftw_plan_many_dft(1, n, count, data, nullptr, 1, stride, data, nullptr, 1, stride, sign,
                            flags);
}

// Rows of the spectrum lie more than a page apart, where the processor's prefetchers do not
// follow: the block of a row some rows ahead is asked for explicitly.
constexpr int kPrefetchRows = 12;

inline void PrefetchBlock(const fftw_complex* row, int width) {
  const char* p = reinterpret_cast<const char*>(row);
  for (int b = 0; b < width * static_cast<int>(sizeof(fftw_complex)); b += 64)
    __builtin_prefetch(p + b, 0, 3);
}

inline void PrefetchBlockForWrite(fftw_complex* row, int width) {
  const char* p = reinterpret_cast<const char*>(row);
  for (int b = 0; b < width * static_cast<int>(sizeof(fftw_complex)); b += 64)
    __builtin_prefetch(p + b, 1, 3);
}

// Copies columns [c0, c0 + width) of the row-major spectrum into contiguous columns.
void Gather(const TFftPlans& p, const fftw_complex* spectrum, int c0, int width,
            fftw_complex* columns) {
  for (int r = 0; r < p.Ny; r += 4) {
    if (r + kPrefetchRows < p.Ny)
      for (int t = 0; t < 4; ++t)
        PrefetchBlock(spectrum + static_cast<size_t>(r + kPrefetchRows + t) * p.Hx + c0, width);
    TransposeRows(spectrum + static_cast<size_t>(r) * p.Hx + c0, p.Hx, width, columns + r,
                  p.ColStride);
  }
}

std::vector<fftw_plan> AllPlans(const TFftPlans& p) {
  std::vector<fftw_plan> plans;
  for (fftw_plan plan :
       {p.RowForward, p.RowInverse, p.ColForward, p.ColInverse, p.RestForward, p.RestInverse})
    if (plan)
      plans.push_back(plan);
  return plans;
}

// Destroys the plans when the process ends (no calculation runs then). Plans replaced by better
// ones stay until then too: a calculation on another thread may still be running them.
struct TPlanCache {
  std::map<std::pair<int, int>, TFftPlans> Plans;
  std::vector<fftw_plan> Retired;
  bool WisdomLoaded = false;
  QByteArray Wisdom; // as loaded or last saved
  TPlanCache() = default;
  TPlanCache(const TPlanCache&) = delete;
  TPlanCache& operator=(const TPlanCache&) = delete;
  ~TPlanCache() {
    std::lock_guard<std::mutex> guard(PlannerLock());
    for (auto& entry : Plans)
      for (fftw_plan plan : AllPlans(entry.second))
        fftw_destroy_plan(plan);
    for (fftw_plan plan : Retired)
      fftw_destroy_plan(plan);
  }
};

TPlanCache& Cache() {
  static TPlanCache cache;
  return cache;
}

void AppendWisdomChar(char c, void* data) {
  static_cast<QByteArray*>(data)->append(c);
}

// Writes the planner's wisdom over the file (a temporary file renamed into place, so that a
// reader never sees half a file). A cache that cannot be written only costs the next run the
// planning time.
void SaveWisdom() {
  const QString file = FftWisdomFile();
  if (file.isEmpty())
    return;
  QByteArray text;
  fftw_export_wisdom(AppendWisdomChar, &text);
  Cache().Wisdom = text;
  if (!CreateFolderPath(QFileInfo(file).absolutePath()))
    return;
  RFileWriteFailure failure;
  TryWriteFileAtomically(file, text, failure);
}

template <typename T> struct TFftwBuffer {
  T* Data = nullptr;
  explicit TFftwBuffer(size_t count) : Data(static_cast<T*>(fftw_malloc(sizeof(T) * count))) {
    if (!Data)
      throw std::bad_alloc();
  }
  ~TFftwBuffer() { fftw_free(Data); }
  TFftwBuffer(const TFftwBuffer&) = delete;
  TFftwBuffer& operator=(const TFftwBuffer&) = delete;
};

// Makes the plans of one size. Each comes from the wisdom when it has it; otherwise it is
// measured when the caller asked for that (no time limit: a plan cut short would be thrown
// away with the time it cost), else estimated, which costs next to nothing.
class TPlanner {
public:
  TPlanner(TFftPlans& p, bool measure)
      : FPlans(p), FMeasure(measure), FChunk(static_cast<size_t>(kFftRowChunk) * p.Nx),
        FSpectrum(static_cast<size_t>(p.Ny) * p.Hx),
        FColumns(static_cast<size_t>(p.ColStride) * kFftBlock) {}

  void MakeAll() {
    const int n[1] = {FPlans.Nx};
    const int nx = FPlans.Nx, hx = FPlans.Hx, ny = FPlans.Ny, stride = FPlans.ColStride;
    double* chunk = FChunk.Data;
    fftw_complex* spectrum = FSpectrum.Data;
    fftw_complex* columns = FColumns.Data;
    FPlans.RowForward = Make([&](unsigned flags) {
      return fftw_plan_many_dft_r2c(1, n, kFftRowChunk, chunk, nullptr, 1, nx, spectrum, nullptr, 1,
                                    hx, flags);
    });
    FPlans.RowInverse = Make([&](unsigned flags) {
      return fftw_plan_many_dft_c2r(1, n, kFftRowChunk, spectrum, nullptr, 1, hx, chunk, nullptr, 1,
                                    nx, flags);
    });
    FPlans.ColForward = Make([&](unsigned flags) {
      return Columns(ny, stride, FPlans.Block, columns, FFTW_FORWARD, flags);
    });
    FPlans.ColInverse = Make([&](unsigned flags) {
      return Columns(ny, stride, FPlans.Block, columns, FFTW_BACKWARD, flags);
    });
    const int rest = hx % FPlans.Block;
    if (rest > 0) {
      FPlans.RestForward = Make(
          [&](unsigned flags) { return Columns(ny, stride, rest, columns, FFTW_FORWARD, flags); });
      FPlans.RestInverse = Make(
          [&](unsigned flags) { return Columns(ny, stride, rest, columns, FFTW_BACKWARD, flags); });
    }
    FPlans.Measured = FComplete;
  }

  bool MeasuredNew() const { return FMeasuredNew; }

private:
  template <typename F> fftw_plan Make(F make) {
    fftw_plan plan = make(FFTW_WISDOM_ONLY | FFTW_MEASURE);
    if (plan)
      return plan;
    if (FMeasure) {
      plan = make(FFTW_MEASURE);
      if (plan) {
        FMeasuredNew = true;
        return plan;
      }
    }
    FComplete = false;
    plan = make(FFTW_ESTIMATE);
    if (!plan)
      throw std::bad_alloc();
    return plan;
  }

  TFftPlans& FPlans;
  bool FMeasure;
  TFftwBuffer<double> FChunk;
  TFftwBuffer<fftw_complex> FSpectrum, FColumns;
  bool FComplete = true, FMeasuredNew = false;
};

} // namespace

QString FftWisdomFile() {
  const QString cache = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
  if (cache.isEmpty())
    return {};
  return cache + QStringLiteral("/tarn-matcher/fftw-wisdom");
}

namespace {

// LoadFftWisdom with the planner lock held.
bool LoadWisdomLocked() {
  Cache().WisdomLoaded = true;
  const QString file = FftWisdomFile();
  if (file.isEmpty() || !QFileInfo::exists(file))
    return false;
  QByteArray text;
  try {
    text = ReadFileBytes(file);
  } catch (const Exception&) {
    return false; // unreadable: plan without it
  }
  // FFTW checks the text and every plan it recalls; a damaged or foreign file just fails here
  // (the planner then measures or estimates as without wisdom).
  if (text.isEmpty())
    return false;
  if (fftw_import_wisdom_from_string(text.constData()) == 0) {
    // what a refused text may have left behind goes; what was loaded before stays
    fftw_forget_wisdom();
    if (!Cache().Wisdom.isEmpty())
      fftw_import_wisdom_from_string(Cache().Wisdom.constData());
    return false;
  }
  Cache().Wisdom = text;
  return true;
}

} // namespace

bool LoadFftWisdom() {
  std::lock_guard<std::mutex> guard(PlannerLock());
  return LoadWisdomLocked();
}

const TFftPlans& FftPlans(int ny, int nx, bool measure) {
  std::lock_guard<std::mutex> guard(PlannerLock());
  if (!Cache().WisdomLoaded)
    LoadWisdomLocked();
  // Plans live as long as the process: a calculation of the same size reuses them. Estimated
  // plans are made again when measured ones are asked for.
  auto& cache = Cache().Plans;
  const auto found = cache.find({ny, nx});
  if (found != cache.end() && (found->second.Measured || !measure))
    return found->second;
  TFftPlans p;
  p.Ny = ny;
  p.Nx = nx;
  p.Hx = nx / 2 + 1;
  p.Block = std::min(kFftBlock, p.Hx);
  // Columns a power of two of bytes apart would share cache sets; 4 more values (64 bytes)
  // spread them.
  p.ColStride = ny + 4;
  {
    TPlanner planner(p, measure);
    try {
      planner.MakeAll();
    } catch (...) {
      for (fftw_plan plan : AllPlans(p))
        fftw_destroy_plan(plan);
      throw;
    }
    if (planner.MeasuredNew())
      SaveWisdom();
  }
  if (found != cache.end()) {
    for (fftw_plan plan : AllPlans(found->second))
      Cache().Retired.push_back(plan);
    found->second = p;
    return found->second;
  }
  return cache.emplace(std::make_pair(ny, nx), p).first->second;
}

void FftForwardRows(const TFftPlans& p, const std::function<void(int, double*)>& fill,
                    double* chunk, fftw_complex* spectrum) {
  for (int r0 = 0; r0 < p.Ny; r0 += kFftRowChunk) {
    fill(r0, chunk);
    fftw_execute_dft_r2c(p.RowForward, chunk, spectrum + static_cast<size_t>(r0) * p.Hx);
  }
}

void FftForwardColumns(const TFftPlans& p, const fftw_complex* spectrum, fftw_complex* columns,
                       fftw_complex* out) {
  for (int c0 = 0; c0 < p.Hx; c0 += p.Block) {
    const bool full = c0 + p.Block <= p.Hx;
    const int width = full ? p.Block : p.Hx - c0;
    Gather(p, spectrum, c0, width, columns);
    fftw_execute_dft(full ? p.ColForward : p.RestForward, columns, columns);
    std::memcpy(out + static_cast<size_t>(c0) * p.ColStride, columns,
                sizeof(fftw_complex) * width * p.ColStride);
  }
}

void FftCorrelateColumns(const TFftPlans& p, fftw_complex* spectrum, fftw_complex* columns,
                         const fftw_complex* pattern, int rows) {
  for (int c0 = 0; c0 < p.Hx; c0 += p.Block) {
    const bool full = c0 + p.Block <= p.Hx;
    const int width = full ? p.Block : p.Hx - c0;
    Gather(p, spectrum, c0, width, columns);
    fftw_execute_dft(full ? p.ColForward : p.RestForward, columns, columns);
    MultiplySpectra(columns, pattern + static_cast<size_t>(c0) * p.ColStride,
                    static_cast<size_t>(width) * p.ColStride);
    fftw_execute_dft(full ? p.ColInverse : p.RestInverse, columns, columns);
    // back into the rows, only those the inverse row transforms read
    for (int r = 0; r < rows; r += 4) {
      if (r + kPrefetchRows < rows)
        for (int t = 0; t < 4; ++t)
          PrefetchBlockForWrite(spectrum + static_cast<size_t>(r + kPrefetchRows + t) * p.Hx + c0,
                                width);
      TransposeColumns(columns + r, p.ColStride, width,
                       spectrum + static_cast<size_t>(r) * p.Hx + c0, p.Hx);
    }
  }
}

void FftInverseRows(const TFftPlans& p, fftw_complex* spectrum, int r0, double* chunk) {
  fftw_execute_dft_c2r(p.RowInverse, spectrum + static_cast<size_t>(r0) * p.Hx, chunk);
}

// Percival's bound for a convolution computed through floating-point FFTs of length 2^K
// (forward transforms of both operands, pointwise product, inverse transform):
//   |error| <= |x|_2 |y|_2 ((1 + e)^(3K) (1 + e sqrt 5)^(3K + 1) (1 + b)^(3K) - 1),
// e = 2^-53 the unit roundoff, b the error of the twiddle factors (FFTW computes them in
// extended precision, so b <= e). Here the 2-D transform of an ny x nx tile counts
// K = ceil(log2 ny) + ceil(log2 nx) levels, plus 2 for the real-data pre- and post-processing
// and the mixed radices of sizes that are not powers of two, and the scaling by 1 / (ny nx)
// folded into the pattern's spectrum adds three more roundings. The tile values w - 128 lie in
// -128..127, so |x|_2 <= 128 sqrt(ny nx); |y|_2 is the pattern's own sqrt(sum (p - mp)^2).
// The engine accepts a tile size only while this bound stays at or below kFftMaxBound = 1/8,
// a quarter of what rounding to the nearest integer tolerates, which leaves a factor 4 for
// FFTW's codelets behaving worse than the textbook radix-2 algorithm the bound is proved for.
double FftErrorBound(int ny, int nx, double patternSq) {
  const double e = 0x1p-53;
  const int k = CeilLog2(ny) + CeilLog2(nx) + 2;
  const double logGrowth = (3.0 * k + 3.0) * std::log1p(e) +
                           (3.0 * k + 1.0) * std::log1p(e * std::sqrt(5.0)) +
                           3.0 * k * std::log1p(e);
  const double xNorm = 128.0 * std::sqrt(static_cast<double>(ny) * nx);
  const double yNorm = std::sqrt(patternSq);
  // The few roundings in evaluating the bound itself are covered by a factor 1 + 2^-20.
  return xNorm * yNorm * std::expm1(logGrowth) * (1.0 + 0x1p-20);
}

} // namespace ngcfast
