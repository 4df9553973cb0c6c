// FFTW plans of the fast correlation engine and the rounding bound of its FFT path.

#include "ngcFastInternal.h"

#include <cmath>
#include <map>
#include <mutex>
#include <new>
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

TFftPlans FftPlans(int ny, int nx) {
  std::lock_guard<std::mutex> guard(PlannerLock());
  // Plans live as long as the process: a calculation of the same size reuses them.
  static std::map<std::pair<int, int>, TFftPlans> cache;
  const auto found = cache.find({ny, nx});
  if (found != cache.end())
    return found->second;
  // FFTW_ESTIMATE neither times nor touches the arrays; they only fix the alignment, which
  // fftw_malloc gives every buffer the workers use.
  const size_t real = static_cast<size_t>(ny) * nx;
  const size_t spectrum = static_cast<size_t>(ny) * (nx / 2 + 1);
  double* in = fftw_alloc_real(real);
  fftw_complex* out = fftw_alloc_complex(spectrum);
  if (!in || !out) {
    fftw_free(in);
    fftw_free(out);
    throw std::bad_alloc();
  }
  TFftPlans plans;
  plans.Forward = fftw_plan_dft_r2c_2d(ny, nx, in, out, FFTW_ESTIMATE);
  plans.Inverse = fftw_plan_dft_c2r_2d(ny, nx, out, in, FFTW_ESTIMATE);
  fftw_free(in);
  fftw_free(out);
  if (!plans.Forward || !plans.Inverse)
    throw std::bad_alloc();
  cache.emplace(std::make_pair(ny, nx), plans);
  return plans;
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
