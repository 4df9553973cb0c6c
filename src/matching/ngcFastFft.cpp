// FFTW plans of the fast correlation engine and the rounding bound of its FFT path.

#include "ngcFastInternal.h"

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
fftw_plan Columns(int ny, int stride, int count, fftw_complex* data, int sign) {
  const int n[1] = {ny};
  return fftw_plan_many_dft(1, n, count, data, nullptr, 1, stride, data, nullptr, 1, stride, sign,
                            FFTW_ESTIMATE);
}

// Copies columns [c0, c0 + width) of the row-major spectrum into contiguous columns.
void Gather(const TFftPlans& p, const fftw_complex* spectrum, int c0, int width,
            fftw_complex* columns) {
  for (int r = 0; r < p.Ny; ++r) {
    const fftw_complex* src = spectrum + static_cast<size_t>(r) * p.Hx + c0;
    for (int k = 0; k < width; ++k) {
      columns[static_cast<size_t>(k) * p.ColStride + r][0] = src[k][0];
      columns[static_cast<size_t>(k) * p.ColStride + r][1] = src[k][1];
    }
  }
}

// Destroys the plans when the process ends (no calculation runs then).
struct TPlanCache {
  std::map<std::pair<int, int>, TFftPlans> Plans;
  TPlanCache() = default;
  TPlanCache(const TPlanCache&) = delete;
  TPlanCache& operator=(const TPlanCache&) = delete;
  ~TPlanCache() {
    std::lock_guard<std::mutex> guard(PlannerLock());
    for (auto& entry : Plans)
      for (fftw_plan plan :
           {entry.second.RowForward, entry.second.RowInverse, entry.second.ColForward,
            entry.second.ColInverse, entry.second.RestForward, entry.second.RestInverse})
        if (plan)
          fftw_destroy_plan(plan);
  }
};

} // namespace

const TFftPlans& FftPlans(int ny, int nx) {
  std::lock_guard<std::mutex> guard(PlannerLock());
  // Plans live as long as the process: a calculation of the same size reuses them.
  static TPlanCache plans;
  auto& cache = plans.Plans;
  const auto found = cache.find({ny, nx});
  if (found != cache.end())
    return found->second;
  TFftPlans p;
  p.Ny = ny;
  p.Nx = nx;
  p.Hx = nx / 2 + 1;
  p.Block = std::min(kFftBlock, p.Hx);
  // Columns a power of two of bytes apart would share cache sets; 4 more values (64 bytes)
  // spread them.
  p.ColStride = ny + 4;
  // FFTW_ESTIMATE neither times nor touches the arrays; they only fix the alignment, which
  // fftw_malloc gives every buffer the workers use.
  double* chunk = fftw_alloc_real(static_cast<size_t>(kFftRowChunk) * nx);
  fftw_complex* spectrum = fftw_alloc_complex(static_cast<size_t>(ny) * p.Hx);
  fftw_complex* columns = fftw_alloc_complex(static_cast<size_t>(p.ColStride) * kFftBlock);
  if (!chunk || !spectrum || !columns) {
    fftw_free(chunk);
    fftw_free(spectrum);
    fftw_free(columns);
    throw std::bad_alloc();
  }
  const int n[1] = {nx};
  p.RowForward = fftw_plan_many_dft_r2c(1, n, kFftRowChunk, chunk, nullptr, 1, nx, spectrum,
                                        nullptr, 1, p.Hx, FFTW_ESTIMATE);
  p.RowInverse = fftw_plan_many_dft_c2r(1, n, kFftRowChunk, spectrum, nullptr, 1, p.Hx, chunk,
                                        nullptr, 1, nx, FFTW_ESTIMATE);
  p.ColForward = Columns(ny, p.ColStride, p.Block, columns, FFTW_FORWARD);
  p.ColInverse = Columns(ny, p.ColStride, p.Block, columns, FFTW_BACKWARD);
  const int rest = p.Hx % p.Block;
  if (rest > 0) {
    p.RestForward = Columns(ny, p.ColStride, rest, columns, FFTW_FORWARD);
    p.RestInverse = Columns(ny, p.ColStride, rest, columns, FFTW_BACKWARD);
  }
  fftw_free(chunk);
  fftw_free(spectrum);
  fftw_free(columns);
  if (!p.RowForward || !p.RowInverse || !p.ColForward || !p.ColInverse ||
      (rest > 0 && (!p.RestForward || !p.RestInverse)))
    throw std::bad_alloc();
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
    for (int r = 0; r < rows; ++r) {
      fftw_complex* dst = spectrum + static_cast<size_t>(r) * p.Hx + c0;
      for (int k = 0; k < width; ++k) {
        dst[k][0] = columns[static_cast<size_t>(k) * p.ColStride + r][0];
        dst[k][1] = columns[static_cast<size_t>(k) * p.ColStride + r][1];
      }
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
