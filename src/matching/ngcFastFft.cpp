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
#include <functional>
#include <map>
#include <mutex>
#include <new>
#include <tuple>
#include <utility>
#include <vector>

namespace ngcfast {

namespace {

std::mutex& PlannerLock() {
  static std::mutex lock;
  return lock;
}

int CeilLog2(int V) {
  int k = 0;
  while ((1LL << k) < V)
    ++k;
  return k;
}

} // namespace

namespace {

// Count contiguous columns of length Ny, Stride apart, in place.
fftw_plan Columns(int Ny, int Stride, int Count, fftw_complex* Data, int Sign, unsigned Flags) {
  const int n[1] = {Ny};
  return fftw_plan_many_dft(1, n, Count, Data, nullptr, 1, Stride, Data, nullptr, 1, Stride, Sign,
                            Flags);
}

// Rows of the spectrum lie more than a page apart, where the processor's prefetchers do not
// follow: the block of a row some rows ahead is asked for explicitly.
constexpr int PrefetchRows = 12;

inline void PrefetchBlock(const fftw_complex* Row, int Width) {
  const char* p = reinterpret_cast<const char*>(Row);
  for (int b = 0; b < Width * static_cast<int>(sizeof(fftw_complex)); b += 64)
    __builtin_prefetch(p + b, 0, 3);
}

inline void PrefetchBlockForWrite(fftw_complex* Row, int Width) {
  const char* p = reinterpret_cast<const char*>(Row);
  for (int b = 0; b < Width * static_cast<int>(sizeof(fftw_complex)); b += 64)
    __builtin_prefetch(p + b, 1, 3);
}

// Copies columns [C0, C0 + Width) of the row-major spectrum into contiguous columns.
void Gather(const TFftPlans& Plans, const fftw_complex* Spectrum, int C0, int Width,
            fftw_complex* Columns) {
  for (int r = 0; r < Plans.Ny; r += 4) {
    if (r + PrefetchRows < Plans.Ny)
      for (int t = 0; t < 4; ++t)
        PrefetchBlock(Spectrum + static_cast<size_t>(r + PrefetchRows + t) * Plans.Hx + C0, Width);
    TransposeRows(Spectrum + static_cast<size_t>(r) * Plans.Hx + C0, Plans.Hx, Width, Columns + r,
                  Plans.ColStride);
  }
}

std::vector<fftw_plan> AllPlans(const TFftPlans& Plans) {
  std::vector<fftw_plan> plans;
  for (fftw_plan plan : {Plans.RowForward, Plans.RowInverse, Plans.ColForward, Plans.ColInverse,
                         Plans.RestForward, Plans.RestInverse})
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

void AppendWisdomChar(char C, void* Data) {
  static_cast<QByteArray*>(Data)->append(C);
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
  explicit TFftwBuffer(size_t Count) : Data(static_cast<T*>(fftw_malloc(sizeof(T) * Count))) {
    if (!Data)
      throw std::bad_alloc();
  }
  ~TFftwBuffer() { fftw_free(Data); }
  TFftwBuffer(const TFftwBuffer&) = delete;
  TFftwBuffer& operator=(const TFftwBuffer&) = delete;
};

// Makes the plans of one size, each from the first of these that has it:
// 1. the wisdom of this machine (the user's file, and what this process planned) when it holds
//    a measured plan; when the caller asks for measured plans, else measuring it (no time limit:
//    a plan cut short would be thrown away with the time it cost);
// 2. the plans measured beforehand that come with the program (DefaultFftWisdom), for the usual
//    tile sides: FFTW's estimate picks codelets that run a third slower than measured ones on
//    the processors at hand, and measuring a size costs a fraction of a second;
// 3. an estimate, recalled from the wisdom or made (2-4 ms per size). Estimates go into the
//    wisdom file too: recalling one costs a tenth of making it, and a process that runs one job
//    paid it on every start.
// The shipped plans never enter the wisdom file: a measurement asked for later still measures.
class TPlanner {
public:
  TPlanner(TFftPlans& Plans, bool Measure)
      : FPlans(Plans), FMeasure(Measure), FChunk(static_cast<size_t>(FftRowChunk) * Plans.Nx),
        FSpectrum(static_cast<size_t>(Plans.Ny) * Plans.Hx),
        FColumns(static_cast<size_t>(Plans.ColStride) * FftBlock) {}

  void MakeAll() {
    const int n[1] = {FPlans.Nx};
    const int nx = FPlans.Nx, hx = FPlans.Hx, ny = FPlans.Ny, stride = FPlans.ColStride;
    double* chunk = FChunk.Data;
    fftw_complex* spectrum = FSpectrum.Data;
    fftw_complex* columns = FColumns.Data;
    std::vector<std::pair<fftw_plan*, std::function<fftw_plan(unsigned)>>> plans;
    plans.emplace_back(&FPlans.RowForward, [&](unsigned Flags) {
      return fftw_plan_many_dft_r2c(1, n, FftRowChunk, chunk, nullptr, 1, nx, spectrum, nullptr, 1,
                                    hx, Flags);
    });
    plans.emplace_back(&FPlans.RowInverse, [&](unsigned Flags) {
      return fftw_plan_many_dft_c2r(1, n, FftRowChunk, spectrum, nullptr, 1, hx, chunk, nullptr, 1,
                                    nx, Flags);
    });
    plans.emplace_back(&FPlans.ColForward, [&](unsigned Flags) {
      return Columns(ny, stride, FPlans.Block, columns, FFTW_FORWARD, Flags);
    });
    plans.emplace_back(&FPlans.ColInverse, [&](unsigned Flags) {
      return Columns(ny, stride, FPlans.Block, columns, FFTW_BACKWARD, Flags);
    });
    const int rest = hx % FPlans.Block;
    if (rest > 0) {
      plans.emplace_back(&FPlans.RestForward, [&](unsigned Flags) {
        return Columns(ny, stride, rest, columns, FFTW_FORWARD, Flags);
      });
      plans.emplace_back(&FPlans.RestInverse, [&](unsigned Flags) {
        return Columns(ny, stride, rest, columns, FFTW_BACKWARD, Flags);
      });
    }
    bool missing = false;
    for (auto& [slot, create] : plans) {
      *slot = create(FFTW_WISDOM_ONLY | FFTW_MEASURE);
      if (!*slot && FMeasure) {
        *slot = create(FFTW_MEASURE);
        FMadeNew = FMadeNew || *slot;
      }
      missing = missing || !*slot;
    }
    FPlans.Measured = !missing;
    if (missing)
      WithDefaultWisdom([&] {
        for (auto& [slot, create] : plans)
          if (!*slot)
            *slot = create(FFTW_WISDOM_ONLY | FFTW_MEASURE);
      });
    for (auto& [slot, create] : plans) {
      if (*slot)
        continue;
      *slot = create(FFTW_WISDOM_ONLY | FFTW_ESTIMATE);
      if (*slot)
        continue;
      *slot = create(FFTW_ESTIMATE);
      if (!*slot)
        throw std::bad_alloc();
      FMadeNew = true;
    }
  }

  // Whether plans were made that the wisdom did not hold: the wisdom file is then written again.
  bool MadeNew() const { return FMadeNew; }

private:
  // Runs Plan with the shipped wisdom of the tile's sides added to this machine's, which alone
  // stays afterwards (the wisdom of one side takes a tenth of a millisecond to read, all of it
  // ten times that). Where FFTW refuses the shipped wisdom (another version of it, or another set
  // of codelets for another processor), Plan finds nothing more than before.
  template <typename F> void WithDefaultWisdom(F Plan) const {
    const char* rows = DefaultFftWisdom(FPlans.Nx);
    const char* columns = FPlans.Ny != FPlans.Nx ? DefaultFftWisdom(FPlans.Ny) : nullptr;
    if (!rows && !columns)
      return;
    char* own = fftw_export_wisdom_to_string();
    if (!own)
      throw std::bad_alloc();
    bool taken = false;
    for (const char* text : {rows, columns})
      taken = (text && fftw_import_wisdom_from_string(text) != 0) || taken;
    if (taken)
      Plan();
    fftw_forget_wisdom();
    fftw_import_wisdom_from_string(own);
    fftw_free(own);
  }

  TFftPlans& FPlans;
  bool FMeasure;
  TFftwBuffer<double> FChunk;
  TFftwBuffer<fftw_complex> FSpectrum, FColumns;
  bool FMadeNew = false;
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

const TFftPlans& FftPlans(int Ny, int Nx, bool Measure) {
  std::lock_guard<std::mutex> guard(PlannerLock());
  if (!Cache().WisdomLoaded)
    LoadWisdomLocked();
  // Plans live as long as the process: a calculation of the same size reuses them. Estimated
  // plans are made again when measured ones are asked for.
  auto& cache = Cache().Plans;
  const auto found = cache.find({Ny, Nx});
  if (found != cache.end() && (found->second.Measured || !Measure))
    return found->second;
  TFftPlans p;
  p.Ny = Ny;
  p.Nx = Nx;
  p.Hx = Nx / 2 + 1;
  p.Block = std::min(FftBlock, p.Hx);
  // Columns a power of two of bytes apart would share cache sets; 4 more values (64 bytes)
  // spread them.
  p.ColStride = Ny + 4;
  {
    TPlanner planner(p, Measure);
    try {
      planner.MakeAll();
    } catch (...) {
      for (fftw_plan plan : AllPlans(p))
        fftw_destroy_plan(plan);
      throw;
    }
    if (planner.MadeNew())
      SaveWisdom();
  }
  if (found != cache.end()) {
    for (fftw_plan plan : AllPlans(found->second))
      Cache().Retired.push_back(plan);
    found->second = p;
    return found->second;
  }
  return cache.emplace(std::make_pair(Ny, Nx), p).first->second;
}

void FftForwardRows(const TFftPlans& Plans, const std::function<void(int, double*)>& Fill,
                    double* Chunk, fftw_complex* Spectrum) {
  for (int r0 = 0; r0 < Plans.Ny; r0 += FftRowChunk) {
    Fill(r0, Chunk);
    fftw_execute_dft_r2c(Plans.RowForward, Chunk, Spectrum + static_cast<size_t>(r0) * Plans.Hx);
  }
}

void FftForwardColumns(const TFftPlans& Plans, const fftw_complex* Spectrum, fftw_complex* Columns,
                       fftw_complex* Out) {
  for (int c0 = 0; c0 < Plans.Hx; c0 += Plans.Block) {
    const bool full = c0 + Plans.Block <= Plans.Hx;
    const int width = full ? Plans.Block : Plans.Hx - c0;
    Gather(Plans, Spectrum, c0, width, Columns);
    fftw_execute_dft(full ? Plans.ColForward : Plans.RestForward, Columns, Columns);
    std::memcpy(Out + static_cast<size_t>(c0) * Plans.ColStride, Columns,
                sizeof(fftw_complex) * width * Plans.ColStride);
  }
}

namespace {

// The transformed columns c0 .. c0 + Width back into the rows of Spectrum: only the first Rows,
// which the inverse row transforms read.
void ColumnsIntoRows(const TFftPlans& Plans, const fftw_complex* Columns, int c0, int Width,
                     int Rows, fftw_complex* Spectrum) {
  for (int r = 0; r < Rows; r += 4) {
    if (r + PrefetchRows < Rows)
      for (int t = 0; t < 4; ++t)
        PrefetchBlockForWrite(Spectrum + static_cast<size_t>(r + PrefetchRows + t) * Plans.Hx + c0,
                              Width);
    TransposeColumns(Columns + r, Plans.ColStride, Width,
                     Spectrum + static_cast<size_t>(r) * Plans.Hx + c0, Plans.Hx);
  }
}

} // namespace

void FftCorrelateColumns(const TFftPlans& Plans, fftw_complex* Spectrum, fftw_complex* Columns,
                         const fftw_complex* Pattern, int Rows) {
  for (int c0 = 0; c0 < Plans.Hx; c0 += Plans.Block) {
    const bool full = c0 + Plans.Block <= Plans.Hx;
    const int width = full ? Plans.Block : Plans.Hx - c0;
    Gather(Plans, Spectrum, c0, width, Columns);
    fftw_execute_dft(full ? Plans.ColForward : Plans.RestForward, Columns, Columns);
    MultiplySpectra(Columns, Pattern + static_cast<size_t>(c0) * Plans.ColStride,
                    static_cast<size_t>(width) * Plans.ColStride);
    fftw_execute_dft(full ? Plans.ColInverse : Plans.RestInverse, Columns, Columns);
    ColumnsIntoRows(Plans, Columns, c0, width, Rows, Spectrum);
  }
}

void FftCorrelateStored(const TFftPlans& Plans, const fftw_complex* Stored, fftw_complex* Columns,
                        const fftw_complex* Pattern, int Rows, fftw_complex* Spectrum) {
  for (int c0 = 0; c0 < Plans.Hx; c0 += Plans.Block) {
    const bool full = c0 + Plans.Block <= Plans.Hx;
    const int width = full ? Plans.Block : Plans.Hx - c0;
    const size_t offset = static_cast<size_t>(c0) * Plans.ColStride;
    const size_t count = static_cast<size_t>(width) * Plans.ColStride;
    MultiplySpectraInto(Columns, Stored + offset, Pattern + offset, count);
    fftw_execute_dft(full ? Plans.ColInverse : Plans.RestInverse, Columns, Columns);
    ColumnsIntoRows(Plans, Columns, c0, width, Rows, Spectrum);
  }
}

void FftInverseRows(const TFftPlans& Plans, fftw_complex* Spectrum, int R0, double* Chunk) {
  fftw_execute_dft_c2r(Plans.RowInverse, Spectrum + static_cast<size_t>(R0) * Plans.Hx, Chunk);
}

// Percival's bound for a convolution computed through floating-point FFTs of length 2^K
// (forward transforms of both operands, pointwise product, inverse transform):
//   |error| <= |x|_2 |y|_2 ((1 + e)^(3K) (1 + e sqrt 5)^(3K + 1) (1 + b)^(3K) - 1),
// e = 2^-53 the unit roundoff, b the error of the twiddle factors (FFTW computes them in
// extended precision, so b <= e). Here the 2-D transform of an Ny x Nx tile counts
// K = ceil(log2 Ny) + ceil(log2 Nx) levels, plus 2 for the real-data pre- and post-processing
// and the mixed radices of sizes that are not powers of two, and the scaling by 1 / (Ny Nx)
// folded into the pattern's spectrum adds three more roundings. The tile values w - 128 lie in
// -128..127, so |x|_2 <= 128 sqrt(Ny Nx); |y|_2 is the pattern's own sqrt(sum (p - mp)^2).
// The engine accepts a tile size only while this bound stays at or below FftMaxBound = 1/8,
// a quarter of what rounding to the nearest integer tolerates, which leaves a factor 4 for
// FFTW's codelets behaving worse than the textbook radix-2 algorithm the bound is proved for.
double FftErrorBound(int Ny, int Nx, double PatternSq) {
  const double e = 0x1p-53;
  const int k = CeilLog2(Ny) + CeilLog2(Nx) + 2;
  const double logGrowth = (3.0 * k + 3.0) * std::log1p(e) +
                           (3.0 * k + 1.0) * std::log1p(e * std::sqrt(5.0)) +
                           3.0 * k * std::log1p(e);
  const double xNorm = 128.0 * std::sqrt(static_cast<double>(Ny) * Nx);
  const double yNorm = std::sqrt(PatternSq);
  // The few roundings in evaluating the bound itself are covered by a factor 1 + 2^-20.
  return xNorm * yNorm * std::expm1(logGrowth) * (1.0 + 0x1p-20);
}

} // namespace ngcfast
