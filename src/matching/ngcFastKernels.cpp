// Inner loops of the fast correlation engine: the direct cross-correlation kernels for each
// instruction set and the normalisation of one row of positions. Kernels for wider instruction
// sets are compiled with target attributes and chosen at run time, so the binary still runs on
// any x86-64.

#include "ngcFastInternal.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#define NGC_X86 1
#include <cpuid.h>
#include <immintrin.h>
#endif
#if defined(__linux__) && defined(__x86_64__)
#define NGC_AMX 1
#include <sys/syscall.h>
#include <unistd.h>
#endif

// GCC forms fused multiply-adds from a * b + c wherever the target has them (C++ has no pragma
// against it); functions whose roundings must match those of code built without them forbid it.
#if defined(__GNUC__) && !defined(__clang__)
#define NGC_AVX2_FMA_EXACT __attribute__((target("avx2,fma"), optimize("fp-contract=off")))
#else
#define NGC_AVX2_FMA_EXACT __attribute__((target("avx2,fma")))
#endif

namespace ngcfast {

// ---------------------------------------------------------------------------------------------
// SIMD level

namespace {

// The tile unit needs the processor's AMX-TILE and AMX-INT8 and the kernel's permission for
// the process to use the large register state (Linux asks for it once; a kernel or a virtual
// machine that refuses simply leaves the vector kernels in use).
bool AmxUsable() {
#ifdef NGC_AMX
  unsigned a = 0, b = 0, c = 0, d = 0;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d))
    return false;
  if (!((d >> 24) & 1u) || !((d >> 25) & 1u) || !__builtin_cpu_supports("avx512vbmi"))
    return false;
  constexpr long RequestPermission = 0x1023; // ARCH_REQ_XCOMP_PERM
  constexpr long TileData = 18;              // XFEATURE_XTILEDATA
  return syscall(SYS_arch_prctl, RequestPermission, TileData) == 0;
#else
  return false;
#endif
}

TSimdLevel Detect() {
#ifdef NGC_X86
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
      __builtin_cpu_supports("avx512vnni"))
    return AmxUsable() ? TSimdLevel::Amx : TSimdLevel::Avx512Vnni;
  // the AVX2 kernels use fused multiply-adds as well (every processor with AVX2 has them, but a
  // virtual machine may hide them)
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma"))
    return TSimdLevel::Avx2;
  if (__builtin_cpu_supports("sse2"))
    return TSimdLevel::Sse2;
#endif
  return TSimdLevel::Scalar;
}

std::atomic<int> GForcedLevel{-1};
std::atomic<bool> GAmxEmulation{false};

} // namespace

TSimdLevel DetectedSimdLevel() {
  static const TSimdLevel level = Detect();
  return level;
}

TSimdLevel ActiveSimdLevel() {
  const int forced = GForcedLevel.load(std::memory_order_relaxed);
  const TSimdLevel detected = DetectedSimdLevel();
  if (forced >= 0 && forced < static_cast<int>(detected))
    return static_cast<TSimdLevel>(forced);
  return detected;
}

void ForceSimdLevel(TSimdLevel Level) {
  GForcedLevel.store(static_cast<int>(Level));
}

void ResetSimdLevel() {
  GForcedLevel.store(-1);
}

void SetAmxEmulation(bool On) {
  GAmxEmulation.store(On);
}

bool AmxEmulation() {
  return GAmxEmulation.load(std::memory_order_relaxed);
}

TSimdLevel DirectKernelLevel() {
  return AmxEmulation() ? TSimdLevel::Amx : ActiveSimdLevel();
}

// ---------------------------------------------------------------------------------------------
// Normalisation

namespace {

// The window sums of a row of positions from its column sums, in the parts every SIMD level
// shares: the first window from its PW columns, and running sums Sw[x] = Sw[x - 1] +
// (col[x + PW - 1] - col[x - 1]) from position From on (Sw[From - 1] and Sq[From - 1] made).
inline void FirstWindowSums(const int32_t* ColS, const int32_t* ColQ, int PW, double* Sw,
                            double* Sq) {
  int64_t s = 0, q = 0;
  for (int x = 0; x < PW; ++x) {
    s += ColS[x];
    q += ColQ[x];
  }
  Sw[0] = static_cast<double>(s);
  Sq[0] = static_cast<double>(q);
}

inline void RunningWindowSums(const int32_t* ColS, const int32_t* ColQ, int PW, int From, int TW,
                              double* Sw, double* Sq) {
  auto s = static_cast<int64_t>(Sw[From - 1]), q = static_cast<int64_t>(Sq[From - 1]);
  for (int x = From; x < TW; ++x) {
    s += ColS[x + PW - 1] - ColS[x - 1];
    q += static_cast<int64_t>(ColQ[x + PW - 1]) - ColQ[x - 1];
    Sw[x] = static_cast<double>(s);
    Sq[x] = static_cast<double>(q);
  }
}

// The mean of a window: the double estimate is corrected with exact integer arithmetic (all
// values are integers below 2^53), so ties go to the even neighbour exactly.
inline double RoundedMean(double S, const TNormConst& Norm) {
  double m = std::nearbyint(S * Norm.InvN);
  const double e = 2.0 * (S - m * Norm.N);
  if (e > Norm.N)
    m += 1.0;
  else if (e < -Norm.N)
    m -= 1.0;
  else if ((e == Norm.N || e == -Norm.N) && std::fmod(m, 2.0) != 0.0)
    m += e > 0 ? 1.0 : -1.0;
  return m;
}

inline int LevelOf(const TNormConst& Norm, double S, double Q, double K, int& Slow) {
  const double m = RoundedMean(S, Norm);
  const double swp = K + Norm.A * S + Norm.C;
  const double sxy = swp - Norm.Mp * S - m * Norm.Sp + Norm.N * m * Norm.Mp;
  const double sww = Q - 2.0 * m * S + Norm.N * m * m;
  if (sww == 0.0)
    return 128; // flat window: the coefficient is Sxy = 0
  const double v = sxy * Norm.Scale / std::sqrt(sww) + 127.5;
  const double f = v - std::floor(v);
  if (std::fabs(f - 0.5) <= LevelSlack || v <= LevelSlack || v >= 255.0 - LevelSlack) {
    ++Slow;
    return ExactLevel(sxy, Norm.Spp, sww);
  }
  return static_cast<int>(v + 0.5);
}

// These functions work on a local copy of the constants: the map is written through a byte
// pointer, which may alias anything, so members read through a reference would be reloaded
// after every byte.
int NormalizeRowScalar(const TNormConst& Constants, const double* Sw, const double* Sq,
                       const double* K, int Count, uint8_t* Out) {
  const TNormConst c = Constants;
  int slow = 0;
  for (int i = 0; i < Count; ++i)
    Out[i] = c.Lut[LevelOf(c, Sw[i], Sq[i], K[i], slow)];
  return slow;
}

// ---- Scores: the same sums about a whole number near each window's mean (any whole number
// keeps every product exact, so no tie rule is needed), then ExactScore.

inline float ScoreOf(const TNormConst& Norm, double S, double Q, double K) {
  const double m = std::nearbyint(S * Norm.InvN);
  const double swp = K + Norm.A * S + Norm.C;
  const double sxy = swp - Norm.Mp * S - m * Norm.Sp + Norm.N * m * Norm.Mp;
  const double sww = Q - 2.0 * m * S + Norm.N * m * m;
  return static_cast<float>(ExactScore(Norm.N, sxy, sww, Norm.Dp, S - m * Norm.N, Norm.DenP));
}

void ScoreRowScalar(const TNormConst& Constants, const double* Sw, const double* Sq,
                    const double* K, int Count, float* Out) {
  const TNormConst c = Constants;
  for (int i = 0; i < Count; ++i)
    Out[i] = ScoreOf(c, Sw[i], Sq[i], K[i]);
}

#ifdef NGC_X86
// The two roundings every AVX2 score kernel shares, so that their scores agree to the bit.
// 1 / sqrt(Cww): the single precision estimate (Cww is below 2^128 for any pattern a 32-bit area
// allows, so it exists; relative error below 1.5 * 2^-12) refined by two Newton steps in double
// (below 1e-13). Callers build without fused multiply-adds or forbid forming them.
__attribute__((target("avx2"), always_inline)) inline __m256d InverseRootAvx2(__m256d Cww) {
  const __m256d halfCww = _mm256_mul_pd(_mm256_set1_pd(0.5), Cww);
  const __m256d threeHalves = _mm256_set1_pd(1.5);
  __m256d y = _mm256_cvtps_pd(_mm_rsqrt_ps(_mm256_cvtpd_ps(Cww)));
  for (int step = 0; step < 2; ++step)
    y = _mm256_mul_pd(y, _mm256_sub_pd(threeHalves, _mm256_mul_pd(halfCww, _mm256_mul_pd(y, y))));
  return y;
}

// The scores Cxy Y / sqrt(DenP) within -1..1, 0 where Varied is clear, as floats to Out.
__attribute__((target("avx2"), always_inline)) inline void
StoreScoresAvx2(__m256d Cxy, __m256d Y, __m256d InvRootP, __m256d Varied, float* Out) {
  __m256d r = _mm256_mul_pd(_mm256_mul_pd(Cxy, Y), InvRootP);
  r = _mm256_max_pd(_mm256_min_pd(r, _mm256_set1_pd(1.0)), _mm256_set1_pd(-1.0));
  _mm_storeu_ps(Out, _mm256_cvtpd_ps(_mm256_and_pd(r, Varied)));
}

// Four positions at a time; the arithmetic is the scalar one lane by lane (no fused
// multiply-add, the same operations in the same order), lanes near a rounding boundary go
// through the scalar code. WithScores: the scores of the row to Scores as well, as ScoreRowAvx2
// makes them. These take their sums about the window's nearest whole mean, the map about its
// mean rounded with ties to even; Cww and Cxy do not depend on that whole number (and are exact
// integers either way), so the sums made for the map serve, and the scores are ScoreRowAvx2's
// to the bit.
template <bool WithScores>
__attribute__((target("avx2"))) int NormalizeRowAvx2T(const TNormConst& Constants, const double* Sw,
                                                      const double* Sq, const double* K, int Count,
                                                      uint8_t* Out, float* Scores) {
  const TNormConst c = Constants;
  const __m256d dp = _mm256_set1_pd(c.Dp), invRootP = _mm256_set1_pd(1.0 / std::sqrt(c.DenP));
  const uint8_t* lut = c.Lut;
  const __m256d n = _mm256_set1_pd(c.N), invN = _mm256_set1_pd(c.InvN);
  const __m256d negN = _mm256_set1_pd(-c.N);
  const __m256d a = _mm256_set1_pd(c.A), cc = _mm256_set1_pd(c.C);
  const __m256d mp = _mm256_set1_pd(c.Mp), sp = _mm256_set1_pd(c.Sp);
  const __m256d nmp = _mm256_set1_pd(c.N * c.Mp);
  const __m256d scale = _mm256_set1_pd(c.Scale);
  const __m256d two = _mm256_set1_pd(2.0), half = _mm256_set1_pd(0.5);
  const __m256d c1275 = _mm256_set1_pd(127.5), zero = _mm256_setzero_pd();
  const __m256d slack = _mm256_set1_pd(LevelSlack), top = _mm256_set1_pd(255.0 - LevelSlack);
  const __m256d absMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  int slow = 0;
  int i = 0;
  for (; i + 4 <= Count; i += 4) {
    const __m256d s = _mm256_loadu_pd(Sw + i);
    const __m256d m =
        _mm256_round_pd(_mm256_mul_pd(s, invN), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // The mean rounded with ties to even (RoundedMean) is this estimate unless the window's sum
    // lies half a count or more from m N: a tie, or an estimate that 1 / N rounded off. Such
    // lanes (about one window in N) go through the scalar code, off the path of the others.
    const __m256d e = _mm256_mul_pd(two, _mm256_sub_pd(s, _mm256_mul_pd(m, n)));
    const __m256d offMean =
        _mm256_or_pd(_mm256_cmp_pd(e, n, _CMP_GE_OQ), _mm256_cmp_pd(e, negN, _CMP_LE_OQ));

    const __m256d swp =
        _mm256_add_pd(_mm256_add_pd(_mm256_loadu_pd(K + i), _mm256_mul_pd(a, s)), cc);
    // sxy = swp - mp*s - m*sp + n*m*mp   (n*m*mp == (n*mp)*m exactly: all are small integers)
    __m256d sxy = _mm256_sub_pd(swp, _mm256_mul_pd(mp, s));
    sxy = _mm256_sub_pd(sxy, _mm256_mul_pd(m, sp));
    sxy = _mm256_add_pd(sxy, _mm256_mul_pd(nmp, m));
    // sww = q - 2*m*s + n*m*m
    __m256d sww = _mm256_sub_pd(_mm256_loadu_pd(Sq + i), _mm256_mul_pd(_mm256_mul_pd(two, m), s));
    sww = _mm256_add_pd(sww, _mm256_mul_pd(_mm256_mul_pd(n, m), m));
    if constexpr (WithScores) {
      const __m256d dw = _mm256_sub_pd(s, _mm256_mul_pd(m, n));
      const __m256d cww = _mm256_sub_pd(_mm256_mul_pd(n, sww), _mm256_mul_pd(dw, dw));
      const __m256d cxy = _mm256_sub_pd(_mm256_mul_pd(n, sxy), _mm256_mul_pd(dp, dw));
      StoreScoresAvx2(cxy, InverseRootAvx2(cww), invRootP, _mm256_cmp_pd(cww, zero, _CMP_GT_OQ),
                      Scores + i);
    }
    const __m256d flat = _mm256_cmp_pd(sww, zero, _CMP_EQ_OQ);
    const __m256d v =
        _mm256_add_pd(_mm256_div_pd(_mm256_mul_pd(sxy, scale), _mm256_sqrt_pd(sww)), c1275);
    const __m256d f = _mm256_sub_pd(v, _mm256_floor_pd(v));
    const __m256d nearTie =
        _mm256_cmp_pd(_mm256_and_pd(_mm256_sub_pd(f, half), absMask), slack, _CMP_LE_OQ);
    const __m256d edge =
        _mm256_or_pd(_mm256_cmp_pd(v, slack, _CMP_LE_OQ), _mm256_cmp_pd(v, top, _CMP_GE_OQ));
    const __m256d hard = _mm256_or_pd(offMean, _mm256_andnot_pd(flat, _mm256_or_pd(nearTie, edge)));
    const __m256d level =
        _mm256_blendv_pd(_mm256_floor_pd(_mm256_add_pd(v, half)), _mm256_set1_pd(128.0), flat);
    alignas(32) double lv[4];
    _mm256_store_pd(lv, level);
    const int hardMask = _mm256_movemask_pd(hard);
    if (hardMask == 0) {
      Out[i] = lut[static_cast<int>(lv[0])];
      Out[i + 1] = lut[static_cast<int>(lv[1])];
      Out[i + 2] = lut[static_cast<int>(lv[2])];
      Out[i + 3] = lut[static_cast<int>(lv[3])];
    } else {
      for (int j = 0; j < 4; ++j)
        Out[i + j] = c.Lut[LevelOf(c, Sw[i + j], Sq[i + j], K[i + j], slow)];
    }
  }
  slow += NormalizeRowScalar(c, Sw + i, Sq + i, K + i, Count - i, Out + i);
  if constexpr (WithScores)
    ScoreRowScalar(c, Sw + i, Sq + i, K + i, Count - i, Scores + i);
  return slow;
}

int NormalizeRowAvx2(const TNormConst& Constants, const double* Sw, const double* Sq,
                     const double* K, int Count, uint8_t* Out) {
  return NormalizeRowAvx2T<false>(Constants, Sw, Sq, K, Count, Out, nullptr);
}
#endif

#ifdef NGC_X86
// Inclusive prefix sum of four doubles.
__attribute__((target("avx2"), always_inline)) inline __m256d Prefix4(__m256d V) {
  V = _mm256_add_pd(V, _mm256_blend_pd(_mm256_permute4x64_pd(V, 0x90), _mm256_setzero_pd(), 0x1));
  return _mm256_add_pd(V, _mm256_permute2f128_pd(V, V, 0x08));
}

// The running window sums of WindowSums four at a time: the differences of the column sums
// summed in registers by a prefix sum in double, exact as every partial sum is an integer far
// below 2^53.
__attribute__((target("avx2"))) void WindowSumsAvx2(const int32_t* ColS, const int32_t* ColQ,
                                                    int PW, int TW, double* Sw, double* Sq) {
  FirstWindowSums(ColS, ColQ, PW, Sw, Sq);
  __m256d carryS = _mm256_set1_pd(Sw[0]), carryQ = _mm256_set1_pd(Sq[0]);
  int x = 1;
  for (; x + 4 <= TW; x += 4) {
    const __m128i ds =
        _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ColS + x + PW - 1)),
                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(ColS + x - 1)));
    const __m128i dq =
        _mm_sub_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(ColQ + x + PW - 1)),
                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(ColQ + x - 1)));
    // the carries wait for one addition per step, not for the prefix sums
    const __m256d ps = Prefix4(_mm256_cvtepi32_pd(ds)), pq = Prefix4(_mm256_cvtepi32_pd(dq));
    _mm256_storeu_pd(Sw + x, _mm256_add_pd(ps, carryS));
    _mm256_storeu_pd(Sq + x, _mm256_add_pd(pq, carryQ));
    carryS = _mm256_add_pd(carryS, _mm256_permute4x64_pd(ps, 0xFF));
    carryQ = _mm256_add_pd(carryQ, _mm256_permute4x64_pd(pq, 0xFF));
  }
  RunningWindowSums(ColS, ColQ, PW, x, TW, Sw, Sq);
}

// ColS += Add - Sub and ColQ += Add^2 - Sub^2, eight columns at a time (as UpdateColumnsAvx512).
__attribute__((target("avx2"))) void
UpdateColumnsAvx2(int32_t* ColS, int32_t* ColQ, const uint8_t* Add, const uint8_t* Sub, int Cols) {
  int x = 0;
  for (; x + 8 <= Cols; x += 8) {
    const __m256i a =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(Add + x)));
    __m256i ds = a, dq = _mm256_madd_epi16(a, a);
    if (Sub) {
      const __m256i b =
          _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(Sub + x)));
      ds = _mm256_sub_epi32(a, b);
      dq = _mm256_madd_epi16(ds, _mm256_add_epi32(a, b));
    }
    auto* cs = reinterpret_cast<__m256i*>(ColS + x);
    auto* cq = reinterpret_cast<__m256i*>(ColQ + x);
    _mm256_storeu_si256(cs, _mm256_add_epi32(_mm256_loadu_si256(cs), ds));
    _mm256_storeu_si256(cq, _mm256_add_epi32(_mm256_loadu_si256(cq), dq));
  }
  for (; x < Cols; ++x) {
    const int32_t a = Add[x], b = Sub ? Sub[x] : 0;
    ColS[x] += a - b;
    ColQ[x] += a * a - b * b;
  }
}
#endif

#ifdef NGC_X86
bool HasVbmi() {
  static const bool has = __builtin_cpu_supports("avx512vbmi");
  return has;
}

// Out[i] = Lut[Levels[i]], 64 at a time by two-table byte permutes.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void
MapLevelsVbmi(const uint8_t* Lut, const uint8_t* Levels, int Count, uint8_t* Out) {
  const __m512i l0 = _mm512_loadu_si512(Lut), l1 = _mm512_loadu_si512(Lut + 64);
  const __m512i l2 = _mm512_loadu_si512(Lut + 128), l3 = _mm512_loadu_si512(Lut + 192);
  for (int i = 0; i < Count; i += 64) {
    const __mmask64 m = Count - i >= 64 ? ~0ull : (1ull << (Count - i)) - 1;
    const __m512i idx = _mm512_maskz_loadu_epi8(m, Levels + i);
    const __m512i lo = _mm512_permutex2var_epi8(l0, idx, l1);
    const __m512i hi = _mm512_permutex2var_epi8(l2, idx, l3);
    _mm512_mask_storeu_epi8(Out + i, m, _mm512_mask_blend_epi8(_mm512_movepi8_mask(idx), lo, hi));
  }
}

// Eight positions at a time into a row of levels, then the palette lookup for the row. (The
// zero-masked intrinsics avoid GCC 12's false "maybe uninitialised" reports on the plain
// ones.) Every integer sum is exact (all are integers below 2^53, so the fused multiply-adds
// round nothing): the mean from the rounded quotient, checked with s - m n, which leaves
// |s - m n| < n / 2 except where s / n is a tie (then the integer rule decides, lane by lane);
// Sxy = K + C + (A - Mp) Sw + (N Mp - Sp) m and Sww = Sq + m (N m - 2 Sw). 1 / sqrt(Sww) comes
// from VRSQRT14PD and one Newton step (see LevelSlackRsqrt); lanes near a rounding boundary
// or the ends of the range are evaluated again by the scalar code.
#define NGC_AVX512_NORM "avx512f,avx512dq,avx512vl,avx512bw"
struct TLevels8 {
  TNormConst Norm;
  __m512d N, InvN, HalfN, Cc, C1, C2, Scale, Half, ThreeHalves, C1275, Zero, Slack, Inner, L128,
      One, MinusOne, Dp, DenP;

  __attribute__((target(NGC_AVX512_NORM))) explicit TLevels8(const TNormConst& ANorm)
      : Norm(ANorm) {
    N = _mm512_set1_pd(ANorm.N);
    InvN = _mm512_set1_pd(ANorm.InvN);
    HalfN = _mm512_set1_pd(0.5 * ANorm.N);
    Cc = _mm512_set1_pd(ANorm.C);
    C1 = _mm512_set1_pd(ANorm.A - ANorm.Mp);
    C2 = _mm512_set1_pd(ANorm.N * ANorm.Mp - ANorm.Sp);
    Scale = _mm512_set1_pd(ANorm.Scale);
    Half = _mm512_set1_pd(0.5);
    ThreeHalves = _mm512_set1_pd(1.5);
    C1275 = _mm512_set1_pd(127.5);
    Zero = _mm512_setzero_pd();
    Slack = _mm512_set1_pd(LevelSlackRsqrt);
    Inner = _mm512_set1_pd(127.5 - LevelSlackRsqrt);
    L128 = _mm512_set1_pd(128.0);
    One = _mm512_set1_pd(1.0);
    MinusOne = _mm512_set1_pd(-1.0);
    Dp = _mm512_set1_pd(ANorm.Dp);
    DenP = _mm512_set1_pd(ANorm.DenP);
  }

  // The levels of eight positions as bytes into Levels[0..7], and their scores into
  // Scores[0..7] (the valid ones) when Scores is given.
  __attribute__((target(NGC_AVX512_NORM), always_inline)) inline void
  Run(__m512d S, __m512d Q, __m512d K, uint8_t* Levels, int& Slow, __mmask8 Valid = 0xFF,
      float* Scores = nullptr) const {
    __m512d m = _mm512_maskz_roundscale_pd(0xFF, _mm512_mul_pd(S, InvN),
                                           _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m512d e = _mm512_fnmadd_pd(m, N, S); // s - m n
    const __mmask8 tie = _mm512_cmp_pd_mask(_mm512_abs_pd(e), HalfN, _CMP_GE_OQ);
    if (tie) {
      alignas(64) double mv[8], sv[8];
      _mm512_store_pd(mv, m);
      _mm512_store_pd(sv, S);
      for (int j = 0; j < 8; ++j)
        if ((tie >> j) & 1)
          mv[j] = static_cast<double>(
              ExactRoundedMean(static_cast<int64_t>(sv[j]), static_cast<int64_t>(Norm.N)));
      m = _mm512_load_pd(mv);
    }
    const __m512d sxy = _mm512_fmadd_pd(m, C2, _mm512_fmadd_pd(S, C1, _mm512_add_pd(K, Cc)));
    const __m512d sww = _mm512_fmadd_pd(m, _mm512_fmsub_pd(N, m, _mm512_add_pd(S, S)), Q);
    const __mmask8 flat = _mm512_cmp_pd_mask(sww, Zero, _CMP_EQ_OQ);
    if (Scores)
      StoreScores(S, m, sxy, sww, Valid, Scores);
    // y = 1 / sqrt(sww): estimate, then y (1.5 - 0.5 sww y^2)
    const __m512d y0 = _mm512_maskz_rsqrt14_pd(0xFF, sww);
    const __m512d hy = _mm512_mul_pd(_mm512_mul_pd(Half, sww), y0);
    const __m512d y1 = _mm512_mul_pd(y0, _mm512_fnmadd_pd(hy, y0, ThreeHalves));
    const __m512d v = _mm512_fmadd_pd(_mm512_mul_pd(sxy, Scale), y1, C1275);
    const __m512d fl =
        _mm512_maskz_roundscale_pd(0xFF, v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m512d f = _mm512_sub_pd(v, fl);
    const __mmask8 nearTie =
        _mm512_cmp_pd_mask(_mm512_abs_pd(_mm512_sub_pd(f, Half)), Slack, _CMP_LE_OQ);
    const __mmask8 edge =
        _mm512_cmp_pd_mask(_mm512_abs_pd(_mm512_sub_pd(v, C1275)), Inner, _CMP_GE_OQ);
    const __mmask8 hard = static_cast<__mmask8>(Valid & ~flat & (nearTie | edge));
    __m512d level = _mm512_mask_add_pd(fl, _mm512_cmp_pd_mask(f, Half, _CMP_GT_OQ), fl, One);
    level = _mm512_mask_blend_pd(flat, level, L128);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(Levels),
                     _mm256_maskz_cvtepi32_epi8(0xFF, _mm512_maskz_cvttpd_epi32(0xFF, level)));
    if (hard) {
      alignas(64) double sv[8], qv[8], kv[8];
      _mm512_store_pd(sv, S);
      _mm512_store_pd(qv, Q);
      _mm512_store_pd(kv, K);
      for (int j = 0; j < 8; ++j)
        if ((hard >> j) & 1)
          Levels[j] = static_cast<uint8_t>(LevelOf(Norm, sv[j], qv[j], kv[j], Slow));
    }
  }

  // The scores from the sums of Run (see ScoreRowAvx512).
  __attribute__((target(NGC_AVX512_NORM), always_inline)) inline void
  StoreScores(__m512d S, __m512d M, __m512d Sxy, __m512d Sww, __mmask8 Valid, float* Scores) const {
    const __m512d dw = _mm512_fnmadd_pd(M, N, S);
    const __m512d cww = _mm512_fmsub_pd(N, Sww, _mm512_mul_pd(dw, dw));
    const __m512d cxy = _mm512_fnmadd_pd(Dp, dw, _mm512_mul_pd(N, Sxy));
    const __m512d den = _mm512_mul_pd(DenP, cww);
    const __m512d y0 = _mm512_maskz_rsqrt14_pd(0xFF, den);
    const __m512d hy = _mm512_mul_pd(_mm512_mul_pd(Half, den), y0);
    const __m512d y1 = _mm512_mul_pd(y0, _mm512_fnmadd_pd(hy, y0, ThreeHalves));
    const __mmask8 varied = _mm512_cmp_pd_mask(cww, Zero, _CMP_GT_OQ);
    __m512d r = _mm512_maskz_mul_pd(varied, cxy, y1);
    r = _mm512_maskz_max_pd(0xFF, _mm512_maskz_min_pd(0xFF, r, One), MinusOne);
    _mm256_mask_storeu_ps(Scores, Valid, _mm512_maskz_cvtpd_ps(0xFF, r));
  }
};

void MapLevels(const uint8_t* Lut, const uint8_t* Levels, int Count, uint8_t* Out) {
  if (HasVbmi()) {
    MapLevelsVbmi(Lut, Levels, Count, Out);
    return;
  }
  for (int j = 0; j < Count; ++j)
    Out[j] = Lut[Levels[j]];
}

constexpr int LevelChunk = 512;

__attribute__((target(NGC_AVX512_NORM))) int NormalizeRowAvx512(const TNormConst& Constants,
                                                                const double* Sw, const double* Sq,
                                                                const double* K, int Count,
                                                                uint8_t* Out) {
  const TLevels8 run(Constants);
  alignas(64) uint8_t levels[LevelChunk];
  int slow = 0;
  for (int base = 0; base < Count; base += LevelChunk) {
    const int len = std::min(LevelChunk, Count - base);
    const double* s0 = Sw + base;
    const double* q0 = Sq + base;
    const double* k0 = K + base;
    int i = 0;
    for (; i + 8 <= len; i += 8)
      run.Run(_mm512_loadu_pd(s0 + i), _mm512_loadu_pd(q0 + i), _mm512_loadu_pd(k0 + i), levels + i,
              slow);
    for (; i < len; ++i)
      levels[i] = static_cast<uint8_t>(LevelOf(run.Norm, s0[i], q0[i], k0[i], slow));
    MapLevels(run.Norm.Lut, levels, len, Out + base);
  }
  return slow;
}

// Four positions at a time. Cww and Cxy are whole numbers below 2^53, formed with fused
// operations (exact, as the scalar ones are); then InverseRootAvx2 and StoreScoresAvx2: a square
// root and a division per position would cost more than the rest of the row.
NGC_AVX2_FMA_EXACT void ScoreRowAvx2(const TNormConst& Constants, const double* Sw,
                                     const double* Sq, const double* K, int Count, float* Out) {
  const TNormConst c = Constants;
  const __m256d n = _mm256_set1_pd(c.N), invN = _mm256_set1_pd(c.InvN);
  const __m256d cc = _mm256_set1_pd(c.C), c1 = _mm256_set1_pd(c.A - c.Mp);
  const __m256d c2 = _mm256_set1_pd(c.N * c.Mp - c.Sp);
  const __m256d dp = _mm256_set1_pd(c.Dp), invRootP = _mm256_set1_pd(1.0 / std::sqrt(c.DenP));
  const __m256d zero = _mm256_setzero_pd();
  int i = 0;
  for (; i + 4 <= Count; i += 4) {
    const __m256d s = _mm256_loadu_pd(Sw + i);
    const __m256d m =
        _mm256_round_pd(_mm256_mul_pd(s, invN), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256d dw = _mm256_fnmadd_pd(m, n, s);
    const __m256d sxy =
        _mm256_fmadd_pd(m, c2, _mm256_fmadd_pd(s, c1, _mm256_add_pd(_mm256_loadu_pd(K + i), cc)));
    const __m256d sww =
        _mm256_fmadd_pd(m, _mm256_fmsub_pd(n, m, _mm256_add_pd(s, s)), _mm256_loadu_pd(Sq + i));
    const __m256d cww = _mm256_fmsub_pd(n, sww, _mm256_mul_pd(dw, dw));
    const __m256d cxy = _mm256_fnmadd_pd(dp, dw, _mm256_mul_pd(n, sxy));
    StoreScoresAvx2(cxy, InverseRootAvx2(cww), invRootP, _mm256_cmp_pd(cww, zero, _CMP_GT_OQ),
                    Out + i);
  }
  ScoreRowScalar(c, Sw + i, Sq + i, K + i, Count - i, Out + i);
}

// The factor 1 / sqrt(Cww) of ScoreRowAvx2 for a row of windows, 0 where flat: it depends on the
// windows alone, so patterns of one size share it (ScoreRowSharedAvx2). The same operations as
// ScoreRowAvx2's, the same bits.
__attribute__((target("avx2"))) void WindowRootsAvx2(const TNormConst& Constants, const double* Sw,
                                                     const double* Sq, int Count, double* Y) {
  const TNormConst c = Constants;
  const __m256d n = _mm256_set1_pd(c.N), invN = _mm256_set1_pd(c.InvN);
  const __m256d two = _mm256_set1_pd(2.0), zero = _mm256_setzero_pd();
  int i = 0;
  for (; i + 4 <= Count; i += 4) {
    const __m256d s = _mm256_loadu_pd(Sw + i);
    const __m256d m =
        _mm256_round_pd(_mm256_mul_pd(s, invN), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    __m256d sww = _mm256_sub_pd(_mm256_loadu_pd(Sq + i), _mm256_mul_pd(_mm256_mul_pd(two, m), s));
    sww = _mm256_add_pd(sww, _mm256_mul_pd(_mm256_mul_pd(n, m), m));
    const __m256d dw = _mm256_sub_pd(s, _mm256_mul_pd(m, n));
    const __m256d cww = _mm256_sub_pd(_mm256_mul_pd(n, sww), _mm256_mul_pd(dw, dw));
    _mm256_storeu_pd(Y + i,
                     _mm256_and_pd(InverseRootAvx2(cww), _mm256_cmp_pd(cww, zero, _CMP_GT_OQ)));
  }
  for (; i < Count; ++i)
    Y[i] = 0; // the tail goes through ScoreRowScalar
}

// ScoreRowAvx2 with the windows' factor from WindowRootsAvx2: what is left per pattern is exact
// integer arithmetic (fused here: every product and sum is a whole number under 2^53) and the
// two products that round, as ScoreRowAvx2 makes them.
NGC_AVX2_FMA_EXACT void ScoreRowSharedAvx2(const TNormConst& Constants, const double* Sw,
                                           const double* Sq, const double* Y, const double* K,
                                           int Count, float* Out) {
  const TNormConst c = Constants;
  const __m256d n = _mm256_set1_pd(c.N), invN = _mm256_set1_pd(c.InvN);
  const __m256d cc = _mm256_set1_pd(c.C), c1 = _mm256_set1_pd(c.A - c.Mp);
  const __m256d c2 = _mm256_set1_pd(c.N * c.Mp - c.Sp);
  const __m256d dp = _mm256_set1_pd(c.Dp), invRootP = _mm256_set1_pd(1.0 / std::sqrt(c.DenP));
  const __m256d zero = _mm256_setzero_pd();
  int i = 0;
  for (; i + 4 <= Count; i += 4) {
    const __m256d s = _mm256_loadu_pd(Sw + i);
    const __m256d y = _mm256_loadu_pd(Y + i);
    const __m256d m =
        _mm256_round_pd(_mm256_mul_pd(s, invN), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    const __m256d dw = _mm256_fnmadd_pd(m, n, s);
    const __m256d sxy =
        _mm256_fmadd_pd(m, c2, _mm256_fmadd_pd(s, c1, _mm256_add_pd(_mm256_loadu_pd(K + i), cc)));
    const __m256d cxy = _mm256_fnmadd_pd(dp, dw, _mm256_mul_pd(n, sxy));
    StoreScoresAvx2(cxy, y, invRootP, _mm256_cmp_pd(y, zero, _CMP_GT_OQ), Out + i);
  }
  ScoreRowScalar(c, Sw + i, Sq + i, K + i, Count - i, Out + i);
}

// Eight positions at a time, 1 / sqrt from VRSQRT14PD and one Newton step (relative error below
// 5.6e-9, see LevelSlackRsqrt), so the score is off by less than 1e-8 before it is stored.
__attribute__((target(NGC_AVX512_NORM))) void ScoreRowAvx512(const TNormConst& Constants,
                                                             const double* Sw, const double* Sq,
                                                             const double* K, int Count,
                                                             float* Out) {
  const TNormConst c = Constants;
  const __m512d n = _mm512_set1_pd(c.N), invN = _mm512_set1_pd(c.InvN);
  const __m512d cc = _mm512_set1_pd(c.C), c1 = _mm512_set1_pd(c.A - c.Mp);
  const __m512d c2 = _mm512_set1_pd(c.N * c.Mp - c.Sp);
  const __m512d dp = _mm512_set1_pd(c.Dp), denP = _mm512_set1_pd(c.DenP);
  const __m512d half = _mm512_set1_pd(0.5), threeHalves = _mm512_set1_pd(1.5);
  const __m512d zero = _mm512_setzero_pd(), one = _mm512_set1_pd(1.0);
  const __m512d minusOne = _mm512_set1_pd(-1.0);
  for (int i = 0; i < Count; i += 8) {
    const __mmask8 valid = Count - i >= 8 ? static_cast<__mmask8>(0xFF)
                                          : static_cast<__mmask8>((1u << (Count - i)) - 1);
    const __m512d s = _mm512_maskz_loadu_pd(valid, Sw + i);
    const __m512d q = _mm512_maskz_loadu_pd(valid, Sq + i);
    const __m512d k = _mm512_maskz_loadu_pd(valid, K + i);
    const __m512d m = _mm512_maskz_roundscale_pd(0xFF, _mm512_mul_pd(s, invN),
                                                 _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // every product and sum below is a whole number under 2^53, so the fused operations are exact
    const __m512d dw = _mm512_fnmadd_pd(m, n, s);
    const __m512d sxy = _mm512_fmadd_pd(m, c2, _mm512_fmadd_pd(s, c1, _mm512_add_pd(k, cc)));
    const __m512d sww = _mm512_fmadd_pd(m, _mm512_fmsub_pd(n, m, _mm512_add_pd(s, s)), q);
    const __m512d cww = _mm512_fmsub_pd(n, sww, _mm512_mul_pd(dw, dw));
    const __m512d cxy = _mm512_fnmadd_pd(dp, dw, _mm512_mul_pd(n, sxy));
    const __m512d den = _mm512_mul_pd(denP, cww);
    const __m512d y0 = _mm512_maskz_rsqrt14_pd(0xFF, den);
    const __m512d hy = _mm512_mul_pd(_mm512_mul_pd(half, den), y0);
    const __m512d y1 = _mm512_mul_pd(y0, _mm512_fnmadd_pd(hy, y0, threeHalves));
    const __mmask8 varied = _mm512_cmp_pd_mask(cww, zero, _CMP_GT_OQ);
    __m512d r = _mm512_maskz_mul_pd(varied, cxy, y1);
    r = _mm512_maskz_max_pd(0xFF, _mm512_maskz_min_pd(0xFF, r, one), minusOne);
    _mm256_mask_storeu_ps(Out + i, valid, _mm512_maskz_cvtpd_ps(0xFF, r));
  }
}

// Window sums from 32-bit column sums by an in-register prefix sum of the differences
// col[x + PW - 1] - col[x - 1], sixteen positions at a time, in wrapping 32-bit arithmetic:
// every true sum lies below 2^32, so the wrapped value read as unsigned is exact. The sums go
// straight into the normalisation.
__attribute__((target(NGC_AVX512_NORM), always_inline)) inline __m512d LoadK(const double* K,
                                                                             __mmask8 M) {
  return _mm512_maskz_loadu_pd(M, K);
}
__attribute__((target(NGC_AVX512_NORM), always_inline)) inline __m512d LoadK(const uint32_t* K,
                                                                             __mmask8 M) {
  return _mm512_maskz_cvtepu32_pd(0xFF, _mm256_maskz_loadu_epi32(M, K));
}

template <typename KT>
__attribute__((target(NGC_AVX512_NORM))) int
SumsNormalizeRowAvx512(const TNormConst& Constants, const int32_t* ColS, const int32_t* ColQ,
                       int PW, const KT* K, int Count, uint8_t* Out, float* Scores) {
  const TLevels8 run(Constants);
  alignas(64) uint8_t levels[LevelChunk];
  int slow = 0;
  uint32_t s0 = 0, q0 = 0;
  for (int x = 0; x < PW; ++x) {
    s0 += static_cast<uint32_t>(ColS[x]);
    q0 += static_cast<uint32_t>(ColQ[x]);
  }
  const __m512i zero = _mm512_setzero_si512();
  const __m512i last = _mm512_set1_epi32(15);
  __m512i carryS = zero, carryQ = zero;
  auto prefix = [zero](__m512i V) __attribute__((target(NGC_AVX512_NORM), always_inline)) {
    V = _mm512_add_epi32(V, _mm512_maskz_alignr_epi32(0xFFFF, V, zero, 15));
    V = _mm512_add_epi32(V, _mm512_maskz_alignr_epi32(0xFFFF, V, zero, 14));
    V = _mm512_add_epi32(V, _mm512_maskz_alignr_epi32(0xFFFF, V, zero, 12));
    return _mm512_add_epi32(V, _mm512_maskz_alignr_epi32(0xFFFF, V, zero, 8));
  };
  for (int base = 0; base < Count; base += LevelChunk) {
    const int len = std::min(LevelChunk, Count - base);
    for (int i = 0; i < len; i += 16) {
      const int x = base + i;
      const int left = Count - x;
      const __mmask16 valid = left >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << left) - 1);
      // lane j: col[x + j + PW - 1] - col[x + j - 1]; at x = 0 lane 0 is the first sum itself
      __m512i ds, dq;
      if (x == 0) {
        const __m512i ps =
            _mm512_maskz_alignr_epi32(0xFFFF, _mm512_maskz_loadu_epi32(valid, ColS), zero, 15);
        const __m512i pq =
            _mm512_maskz_alignr_epi32(0xFFFF, _mm512_maskz_loadu_epi32(valid, ColQ), zero, 15);
        ds = _mm512_sub_epi32(_mm512_maskz_loadu_epi32(valid, ColS + PW - 1), ps);
        dq = _mm512_sub_epi32(_mm512_maskz_loadu_epi32(valid, ColQ + PW - 1), pq);
        ds = _mm512_mask_mov_epi32(ds, 1, _mm512_set1_epi32(static_cast<int32_t>(s0)));
        dq = _mm512_mask_mov_epi32(dq, 1, _mm512_set1_epi32(static_cast<int32_t>(q0)));
      } else {
        ds = _mm512_sub_epi32(_mm512_maskz_loadu_epi32(valid, ColS + x + PW - 1),
                              _mm512_maskz_loadu_epi32(valid, ColS + x - 1));
        dq = _mm512_sub_epi32(_mm512_maskz_loadu_epi32(valid, ColQ + x + PW - 1),
                              _mm512_maskz_loadu_epi32(valid, ColQ + x - 1));
      }
      const __m512i vs = _mm512_add_epi32(prefix(ds), carryS);
      const __m512i vq = _mm512_add_epi32(prefix(dq), carryQ);
      carryS = _mm512_maskz_permutexvar_epi32(0xFFFF, last, vs);
      carryQ = _mm512_maskz_permutexvar_epi32(0xFFFF, last, vq);
      const __mmask8 lo = static_cast<__mmask8>(valid), hi = static_cast<__mmask8>(valid >> 8);
      run.Run(_mm512_maskz_cvtepu32_pd(0xFF, _mm512_maskz_extracti64x4_epi64(0xFF, vs, 0)),
              _mm512_maskz_cvtepu32_pd(0xFF, _mm512_maskz_extracti64x4_epi64(0xFF, vq, 0)),
              LoadK(K + x, lo), levels + i, slow, lo, Scores ? Scores + x : nullptr);
      if (hi)
        run.Run(_mm512_maskz_cvtepu32_pd(0xFF, _mm512_maskz_extracti64x4_epi64(0xFF, vs, 1)),
                _mm512_maskz_cvtepu32_pd(0xFF, _mm512_maskz_extracti64x4_epi64(0xFF, vq, 1)),
                LoadK(K + x + 8, hi), levels + i + 8, slow, hi, Scores ? Scores + x + 8 : nullptr);
    }
    MapLevels(run.Norm.Lut, levels, len, Out + base);
  }
  return slow;
}

// ColS += Add - Sub and ColQ += Add^2 - Sub^2 for Cols columns (Sub may be null).
__attribute__((target(NGC_AVX512_NORM))) void UpdateColumnsAvx512(int32_t* ColS, int32_t* ColQ,
                                                                  const uint8_t* Add,
                                                                  const uint8_t* Sub, int Cols) {
  for (int x = 0; x < Cols; x += 16) {
    const __mmask16 m = Cols - x >= 16 ? 0xFFFF : static_cast<__mmask16>((1u << (Cols - x)) - 1);
    const __m512i a = _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_maskz_loadu_epi8(m, Add + x));
    __m512i ds = a, dq = _mm512_madd_epi16(a, a);
    if (Sub) {
      const __m512i b = _mm512_maskz_cvtepu8_epi32(0xFFFF, _mm_maskz_loadu_epi8(m, Sub + x));
      ds = _mm512_sub_epi32(a, b);
      // a^2 - b^2 = (a - b)(a + b): both fit the low 16 bits of their lane, the high halves are
      // the sign of a - b and 0, so the pairwise 16-bit multiply-add gives the product
      dq = _mm512_madd_epi16(ds, _mm512_add_epi32(a, b));
    }
    _mm512_mask_storeu_epi32(ColS + x, m,
                             _mm512_add_epi32(_mm512_maskz_loadu_epi32(m, ColS + x), ds));
    _mm512_mask_storeu_epi32(ColQ + x, m,
                             _mm512_add_epi32(_mm512_maskz_loadu_epi32(m, ColQ + x), dq));
  }
}

// Inclusive prefix sum of eight 64-bit lanes.
__attribute__((target("avx512f"), always_inline)) inline __m512i Prefix8(__m512i V) {
  const __m512i zero = _mm512_setzero_si512();
  V = _mm512_add_epi64(V, _mm512_maskz_alignr_epi64(0xFF, V, zero, 7));
  V = _mm512_add_epi64(V, _mm512_maskz_alignr_epi64(0xFF, V, zero, 6));
  return _mm512_add_epi64(V, _mm512_maskz_alignr_epi64(0xFF, V, zero, 4));
}

// Window sums along a row as running sums: Sw[0] from its PW columns, then Sw[x] = Sw[x - 1]
// + (col[x + PW - 1] - col[x - 1]), the differences summed eight at a time by an in-register
// prefix sum in 64-bit integers (exact), converted to double at the store.
__attribute__((target("avx512f,avx512dq"))) void
WindowSumsAvx512(const int32_t* ColS, const int32_t* ColQ, int PW, int TW, double* Sw, double* Sq) {
  FirstWindowSums(ColS, ColQ, PW, Sw, Sq);
  const __m512i last = _mm512_set1_epi64(7);
  __m512i carryS = _mm512_set1_epi64(static_cast<int64_t>(Sw[0])),
          carryQ = _mm512_set1_epi64(static_cast<int64_t>(Sq[0]));
  int x = 1;
  for (; x + 8 <= TW; x += 8) {
    const __m256i ds =
        _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ColS + x + PW - 1)),
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ColS + x - 1)));
    const __m256i dq =
        _mm256_sub_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(ColQ + x + PW - 1)),
                         _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ColQ + x - 1)));
    const __m512i vs = _mm512_add_epi64(Prefix8(_mm512_maskz_cvtepi32_epi64(0xFF, ds)), carryS);
    const __m512i vq = _mm512_add_epi64(Prefix8(_mm512_maskz_cvtepi32_epi64(0xFF, dq)), carryQ);
    _mm512_storeu_pd(Sw + x, _mm512_maskz_cvtepi64_pd(0xFF, vs));
    _mm512_storeu_pd(Sq + x, _mm512_maskz_cvtepi64_pd(0xFF, vq));
    carryS = _mm512_maskz_permutexvar_epi64(0xFF, last, vs);
    carryQ = _mm512_maskz_permutexvar_epi64(0xFF, last, vq);
  }
  RunningWindowSums(ColS, ColQ, PW, x, TW, Sw, Sq);
}

// 4 x 4 blocks of complex values (128-bit lanes) transposed in registers; the transpose is its
// own inverse.
__attribute__((target("avx512f"), always_inline)) inline void Transpose4(__m512d& A, __m512d& B,
                                                                         __m512d& C, __m512d& D) {
  const __m512d t0 = _mm512_maskz_shuffle_f64x2(0xFF, A, B, 0x44),
                t1 = _mm512_maskz_shuffle_f64x2(0xFF, A, B, 0xEE);
  const __m512d t2 = _mm512_maskz_shuffle_f64x2(0xFF, C, D, 0x44),
                t3 = _mm512_maskz_shuffle_f64x2(0xFF, C, D, 0xEE);
  A = _mm512_maskz_shuffle_f64x2(0xFF, t0, t2, 0x88);
  B = _mm512_maskz_shuffle_f64x2(0xFF, t0, t2, 0xDD);
  C = _mm512_maskz_shuffle_f64x2(0xFF, t1, t3, 0x88);
  D = _mm512_maskz_shuffle_f64x2(0xFF, t1, t3, 0xDD);
}

// Sixteen columns, four rows: each group of four columns is one 4 x 4 transpose, and each
// column receives one whole 64-byte line.
__attribute__((target("avx512f"))) void TransposeRows16(const fftw_complex* Rows,
                                                        ptrdiff_t RowStride, fftw_complex* Columns,
                                                        ptrdiff_t ColStride) {
  const double* src = &Rows[0][0];
  double* dst = &Columns[0][0];
  for (int g = 0; g < 4; ++g) {
    __m512d r0 = _mm512_loadu_pd(src + 8 * g);
    __m512d r1 = _mm512_loadu_pd(src + 2 * RowStride + 8 * g);
    __m512d r2 = _mm512_loadu_pd(src + 4 * RowStride + 8 * g);
    __m512d r3 = _mm512_loadu_pd(src + 6 * RowStride + 8 * g);
    Transpose4(r0, r1, r2, r3);
    double* col = dst + 2 * (4 * g) * ColStride;
    _mm512_store_pd(col, r0);
    _mm512_store_pd(col + 2 * ColStride, r1);
    _mm512_store_pd(col + 4 * ColStride, r2);
    _mm512_store_pd(col + 6 * ColStride, r3);
  }
}

__attribute__((target("avx512f"))) void TransposeColumns16(const fftw_complex* Columns,
                                                           ptrdiff_t ColStride, fftw_complex* Rows,
                                                           ptrdiff_t RowStride) {
  const double* src = &Columns[0][0];
  double* dst = &Rows[0][0];
  for (int g = 0; g < 4; ++g) {
    const double* col = src + 2 * (4 * g) * ColStride;
    __m512d c0 = _mm512_load_pd(col);
    __m512d c1 = _mm512_load_pd(col + 2 * ColStride);
    __m512d c2 = _mm512_load_pd(col + 4 * ColStride);
    __m512d c3 = _mm512_load_pd(col + 6 * ColStride);
    Transpose4(c0, c1, c2, c3);
    _mm512_storeu_pd(dst + 8 * g, c0);
    _mm512_storeu_pd(dst + 2 * RowStride + 8 * g, c1);
    _mm512_storeu_pd(dst + 4 * RowStride + 8 * g, c2);
    _mm512_storeu_pd(dst + 6 * RowStride + 8 * g, c3);
  }
}

// Out[i] = A[i] * B[i] (Out may be A).
__attribute__((target("avx2"))) void MultiplySpectraAvx2(fftw_complex* Out, const fftw_complex* A,
                                                         const fftw_complex* B, size_t Count) {
  double* o = &Out[0][0];
  const double* x = &A[0][0];
  const double* y = &B[0][0];
  size_t i = 0;
  for (; i + 2 <= Count; i += 2) {
    const __m256d av = _mm256_loadu_pd(x + 2 * i);
    const __m256d bv = _mm256_loadu_pd(y + 2 * i);
    const __m256d bre = _mm256_movedup_pd(bv);          // br br
    const __m256d bim = _mm256_permute_pd(bv, 0xF);     // bi bi
    const __m256d swapped = _mm256_permute_pd(av, 0x5); // ai ar
    _mm256_storeu_pd(o + 2 * i,
                     _mm256_addsub_pd(_mm256_mul_pd(av, bre), _mm256_mul_pd(swapped, bim)));
  }
  for (; i < Count; ++i) {
    const double re = A[i][0] * B[i][0] - A[i][1] * B[i][1];
    const double im = A[i][0] * B[i][1] + A[i][1] * B[i][0];
    Out[i][0] = re;
    Out[i][1] = im;
  }
}

__attribute__((target("avx2"))) void BytesToCenteredAvx2(const uint8_t* Src, double* Dst,
                                                         size_t Count) {
  const __m256d offset = _mm256_set1_pd(128.0);
  size_t i = 0;
  for (; i + 8 <= Count; i += 8) {
    const __m256i v =
        _mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(Src + i)));
    _mm256_storeu_pd(Dst + i, _mm256_sub_pd(_mm256_cvtepi32_pd(_mm256_castsi256_si128(v)), offset));
    _mm256_storeu_pd(Dst + i + 4,
                     _mm256_sub_pd(_mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1)), offset));
  }
  for (; i < Count; ++i)
    Dst[i] = static_cast<double>(Src[i]) - 128.0;
}

__attribute__((target("avx2"))) double RoundToIntegersAvx2(double* V, int Count) {
  const __m256d magic = _mm256_set1_pd(0x1.8p52);
  const __m256d absMask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  __m256d worst = _mm256_setzero_pd();
  int i = 0;
  for (; i + 4 <= Count; i += 4) {
    const __m256d x = _mm256_loadu_pd(V + i);
    const __m256d r = _mm256_sub_pd(_mm256_add_pd(x, magic), magic);
    worst = _mm256_max_pd(worst, _mm256_and_pd(_mm256_sub_pd(x, r), absMask));
    _mm256_storeu_pd(V + i, r);
  }
  alignas(32) double w[4];
  _mm256_store_pd(w, worst);
  double result = std::max(std::max(w[0], w[1]), std::max(w[2], w[3]));
  for (; i < Count; ++i) {
    const double r = (V[i] + 0x1.8p52) - 0x1.8p52;
    result = std::max(result, std::fabs(V[i] - r));
    V[i] = r;
  }
  return result;
}

#endif

// Positions From .. Count - 1 of MergeBest, one at a time.
void MergeBestScalar(float* BestS, int32_t* BestV, uint8_t* BestM, const float* S, const uint8_t* M,
                     int32_t Index, int From, int Count) {
  for (int i = From; i < Count; ++i)
    if (S[i] > BestS[i]) {
      BestS[i] = S[i];
      if (BestV)
        BestV[i] = Index;
      if (BestM)
        BestM[i] = M[i];
    }
}

#ifdef NGC_X86

// MergeBest eight positions at a time.
__attribute__((target("avx2"))) void MergeBestAvx2(float* BestS, int32_t* BestV, uint8_t* BestM,
                                                   const float* S, const uint8_t* M, int32_t Index,
                                                   int Count) {
  const __m256i index = _mm256_set1_epi32(Index);
  int i = 0;
  for (; i + 8 <= Count; i += 8) {
    const __m256 s = _mm256_loadu_ps(S + i), b = _mm256_loadu_ps(BestS + i);
    const __m256 better = _mm256_cmp_ps(s, b, _CMP_GT_OQ);
    const int mask = _mm256_movemask_ps(better);
    if (mask == 0)
      continue;
    _mm256_storeu_ps(BestS + i, _mm256_blendv_ps(b, s, better));
    if (BestV) {
      const __m256 v = _mm256_loadu_ps(reinterpret_cast<const float*>(BestV + i));
      _mm256_storeu_ps(reinterpret_cast<float*>(BestV + i),
                       _mm256_blendv_ps(v, _mm256_castsi256_ps(index), better));
    }
    if (BestM)
      for (int j = 0; j < 8; ++j)
        if ((mask >> j) & 1)
          BestM[i + j] = M[i + j];
  }
  MergeBestScalar(BestS, BestV, BestM, S, M, Index, i, Count);
}
#endif

} // namespace

void MergeBest(float* BestS, int32_t* BestV, uint8_t* BestM, const float* S, const uint8_t* M,
               int32_t Index, int Count) {
#ifdef NGC_X86
  if (ActiveSimdLevel() >= TSimdLevel::Avx2) {
    MergeBestAvx2(BestS, BestV, BestM, S, M, Index, Count);
    return;
  }
#endif
  MergeBestScalar(BestS, BestV, BestM, S, M, Index, 0, Count);
}

void WindowSums(const int32_t* ColS, const int32_t* ColQ, int PW, int TW, double* Sw, double* Sq) {
#ifdef NGC_X86
  if (ActiveSimdLevel() >= TSimdLevel::Avx512Vnni) {
    WindowSumsAvx512(ColS, ColQ, PW, TW, Sw, Sq);
    return;
  }
  if (ActiveSimdLevel() >= TSimdLevel::Avx2) {
    WindowSumsAvx2(ColS, ColQ, PW, TW, Sw, Sq);
    return;
  }
#endif
  FirstWindowSums(ColS, ColQ, PW, Sw, Sq);
  RunningWindowSums(ColS, ColQ, PW, 1, TW, Sw, Sq);
}

void TransposeRows(const fftw_complex* Rows, ptrdiff_t RowStride, int Width, fftw_complex* Columns,
                   ptrdiff_t ColStride) {
#ifdef NGC_X86
  if (Width == 16 && ActiveSimdLevel() >= TSimdLevel::Avx512Vnni) {
    TransposeRows16(Rows, RowStride, Columns, ColStride);
    return;
  }
#endif
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < Width; ++k) {
      Columns[k * ColStride + r][0] = Rows[r * RowStride + k][0];
      Columns[k * ColStride + r][1] = Rows[r * RowStride + k][1];
    }
}

void TransposeColumns(const fftw_complex* Columns, ptrdiff_t ColStride, int Width,
                      fftw_complex* Rows, ptrdiff_t RowStride) {
#ifdef NGC_X86
  if (Width == 16 && ActiveSimdLevel() >= TSimdLevel::Avx512Vnni) {
    TransposeColumns16(Columns, ColStride, Rows, RowStride);
    return;
  }
#endif
  for (int r = 0; r < 4; ++r)
    for (int k = 0; k < Width; ++k) {
      Rows[r * RowStride + k][0] = Columns[k * ColStride + r][0];
      Rows[r * RowStride + k][1] = Columns[k * ColStride + r][1];
    }
}

void MultiplySpectra(fftw_complex* A, const fftw_complex* B, size_t Count) {
  MultiplySpectraInto(A, A, B, Count);
}

void MultiplySpectraInto(fftw_complex* Out, const fftw_complex* A, const fftw_complex* B,
                         size_t Count) {
#ifdef NGC_X86
  if (ActiveSimdLevel() >= TSimdLevel::Avx2) {
    MultiplySpectraAvx2(Out, A, B, Count);
    return;
  }
#endif
  for (size_t i = 0; i < Count; ++i) {
    const double re = A[i][0] * B[i][0] - A[i][1] * B[i][1];
    const double im = A[i][0] * B[i][1] + A[i][1] * B[i][0];
    Out[i][0] = re;
    Out[i][1] = im;
  }
}

void BytesToCentered(const uint8_t* Src, double* Dst, size_t Count) {
#ifdef NGC_X86
  if (ActiveSimdLevel() >= TSimdLevel::Avx2) {
    BytesToCenteredAvx2(Src, Dst, Count);
    return;
  }
#endif
  for (size_t i = 0; i < Count; ++i)
    Dst[i] = static_cast<double>(Src[i]) - 128.0;
}

double RoundToIntegers(double* V, int Count) {
#ifdef NGC_X86
  if (ActiveSimdLevel() >= TSimdLevel::Avx2)
    return RoundToIntegersAvx2(V, Count);
#endif
  // Adding and subtracting 1.5 * 2^52 rounds to the nearest integer, ties to even.
  double worst = 0;
  for (int i = 0; i < Count; ++i) {
    const double r = (V[i] + 0x1.8p52) - 0x1.8p52;
    const double d = std::fabs(V[i] - r);
    worst = d > worst ? d : worst;
    V[i] = r;
  }
  return worst;
}

bool FusedSumsUsable(int PH, int64_t N) {
#ifdef NGC_X86
  return ActiveSimdLevel() >= TSimdLevel::Avx512Vnni && PH <= MaxByteProductsInt32 &&
         N <= FusedMaxArea;
#else
  (void)PH;
  (void)N;
  return false;
#endif
}

int SumsNormalizeRow(const TNormConst& Norm, const int32_t* ColS, const int32_t* ColQ, int PW,
                     const double* K, int Count, uint8_t* Out, float* Scores) {
#ifdef NGC_X86
  return SumsNormalizeRowAvx512(Norm, ColS, ColQ, PW, K, Count, Out, Scores);
#else
  (void)Norm, (void)ColS, (void)ColQ, (void)PW, (void)K, (void)Count, (void)Out, (void)Scores;
  return 0;
#endif
}

int SumsNormalizeRow(const TNormConst& Norm, const int32_t* ColS, const int32_t* ColQ, int PW,
                     const uint32_t* K, int Count, uint8_t* Out, float* Scores) {
#ifdef NGC_X86
  return SumsNormalizeRowAvx512(Norm, ColS, ColQ, PW, K, Count, Out, Scores);
#else
  (void)Norm, (void)ColS, (void)ColQ, (void)PW, (void)K, (void)Count, (void)Out, (void)Scores;
  return 0;
#endif
}

void UpdateColumns(int32_t* ColS, int32_t* ColQ, const uint8_t* Add, const uint8_t* Sub, int Cols) {
#ifdef NGC_X86
  if (ActiveSimdLevel() >= TSimdLevel::Avx512Vnni) {
    UpdateColumnsAvx512(ColS, ColQ, Add, Sub, Cols);
    return;
  }
  if (ActiveSimdLevel() >= TSimdLevel::Avx2) {
    UpdateColumnsAvx2(ColS, ColQ, Add, Sub, Cols);
    return;
  }
#endif
  for (int x = 0; x < Cols; ++x) {
    const int32_t a = Add[x], b = Sub ? Sub[x] : 0;
    ColS[x] += a - b;
    ColQ[x] += a * a - b * b;
  }
}

int NormalizeRow(const TNormConst& Norm, const double* Sw, const double* Sq, const double* K,
                 int Count, uint8_t* Out) {
#ifdef NGC_X86
  if (ActiveSimdLevel() >= TSimdLevel::Avx512Vnni)
    return NormalizeRowAvx512(Norm, Sw, Sq, K, Count, Out);
  if (ActiveSimdLevel() >= TSimdLevel::Avx2)
    return NormalizeRowAvx2(Norm, Sw, Sq, K, Count, Out);
#endif
  return NormalizeRowScalar(Norm, Sw, Sq, K, Count, Out);
}

bool SharedRootsUsable() {
#ifdef NGC_X86
  return ActiveSimdLevel() == TSimdLevel::Avx2;
#else
  return false;
#endif
}

void WindowRoots(const TNormConst& Norm, const double* Sw, const double* Sq, int Count, double* Y) {
#ifdef NGC_X86
  WindowRootsAvx2(Norm, Sw, Sq, Count, Y);
#else
  (void)Norm, (void)Sw, (void)Sq, (void)Count, (void)Y;
#endif
}

void ScoreRowShared(const TNormConst& Norm, const double* Sw, const double* Sq, const double* Y,
                    const double* K, int Count, float* Out) {
#ifdef NGC_X86
  ScoreRowSharedAvx2(Norm, Sw, Sq, Y, K, Count, Out);
#else
  (void)Y;
  ScoreRow(Norm, Sw, Sq, K, Count, Out);
#endif
}

int NormalizeScoreRow(const TNormConst& Norm, const double* Sw, const double* Sq, const double* K,
                      int Count, uint8_t* Out, float* Scores) {
#ifdef NGC_X86
  if (ActiveSimdLevel() == TSimdLevel::Avx2)
    return NormalizeRowAvx2T<true>(Norm, Sw, Sq, K, Count, Out, Scores);
#endif
  const int slow = NormalizeRow(Norm, Sw, Sq, K, Count, Out);
  ScoreRow(Norm, Sw, Sq, K, Count, Scores);
  return slow;
}

void ScoreRow(const TNormConst& Norm, const double* Sw, const double* Sq, const double* K,
              int Count, float* Out) {
#ifdef NGC_X86
  if (ActiveSimdLevel() >= TSimdLevel::Avx512Vnni) {
    ScoreRowAvx512(Norm, Sw, Sq, K, Count, Out);
    return;
  }
  if (ActiveSimdLevel() >= TSimdLevel::Avx2) {
    ScoreRowAvx2(Norm, Sw, Sq, K, Count, Out);
    return;
  }
#endif
  ScoreRowScalar(Norm, Sw, Sq, K, Count, Out);
}

// ---------------------------------------------------------------------------------------------
// Direct kernels

namespace {

int AmxRowsPerWord(int PW, int PH, int& Products) {
  int best = 1;
  Products = 0;
  for (int q : {1, 2, 4}) {
    const int chunks = (PW * q + 63) / 64;
    const int steps = (PH + 15 + q - 1) / q;
    if (Products == 0 || chunks * steps < Products) {
      Products = chunks * steps;
      best = q;
    }
  }
  return best;
}

// Table row TableTop - j, chunk c, byte 4g + b (b = t * Lanes + u) holds pattern pixel
// (row j + t, column c * 64 / q + g * Lanes + u), 0 outside the pattern. A block of output rows
// r = 0..15 shifted by d against the window layer meets table rows TableTop - d + r.
void PackAmx(TDirectPattern& Pattern) {
  int products = 0;
  const int q = AmxRowsPerWord(Pattern.PW, Pattern.PH, products);
  Pattern.RowsPerWord = q;
  Pattern.Lanes = 4 / q;
  Pattern.Chunks = (Pattern.PW * q + 63) / 64;
  Pattern.Groups = Pattern.Chunks * 16;
  Pattern.Offset = 0; // unsigned bytes on both sides, summed modulo 2^32 (see AmxMaxArea)
  // shifts j from -16 - q to PH + 15
  Pattern.TableTop = Pattern.PH + 16;
  const int rows = Pattern.TableTop + 16 + q + 1;
  Pattern.Table.assign(static_cast<size_t>(rows) * Pattern.Chunks, TTileRow{});
  const int cpc = 64 / q;
  for (int i = 0; i < rows; ++i) {
    const int j = Pattern.TableTop - i;
    for (int c = 0; c < Pattern.Chunks; ++c) {
      uint8_t* dst = Pattern.Table[static_cast<size_t>(i) * Pattern.Chunks + c].B;
      for (int g = 0; g < 16; ++g)
        for (int t = 0; t < q; ++t)
          for (int u = 0; u < Pattern.Lanes; ++u) {
            const int row = j + t, col = c * cpc + g * Pattern.Lanes + u;
            if (row >= 0 && row < Pattern.PH && col < Pattern.PW)
              dst[4 * g + t * Pattern.Lanes + u] =
                  Pattern.Bytes[static_cast<size_t>(row) * Pattern.PW + col];
          }
    }
  }
}

} // namespace

int AmxProductsPerBlock(int PW, int PH) {
  int products = 0;
  AmxRowsPerWord(PW, PH, products);
  return products;
}

TDirectPattern PackDirectPattern(const TNgcImage& Pattern, TSimdLevel Level) {
  TDirectPattern p;
  p.PW = Pattern.Width;
  p.PH = Pattern.Height;
  p.Bytes.resize(static_cast<size_t>(p.PW) * p.PH);
  for (int j = 0; j < p.PH; ++j)
    std::memcpy(p.Bytes.data() + static_cast<size_t>(j) * p.PW, Pattern.Bits + j * Pattern.Stride,
                p.PW);
  const int64_t n = static_cast<int64_t>(p.PW) * p.PH;
  if (n > (Level == TSimdLevel::Amx ? AmxMaxArea : SimdMaxArea))
    Level = TSimdLevel::Scalar;
  p.Level = Level;
  if (Level == TSimdLevel::Scalar) {
    p.Lanes = 1;
    p.Groups = p.PW;
    return p;
  }
  if (Level == TSimdLevel::Amx) {
    PackAmx(p);
    return p;
  }
  p.Lanes = Level == TSimdLevel::Avx512Vnni ? 4 : 2;
  p.Offset = Level == TSimdLevel::Avx512Vnni ? 128 : 0;
  p.Groups = (p.PW + p.Lanes - 1) / p.Lanes;
  p.Groups += p.Groups & 1; // the kernels take words two at a time
  p.Packed.assign(static_cast<size_t>(p.Groups) * p.PH, 0);
  for (int j = 0; j < p.PH; ++j)
    for (int g = 0; g < p.Groups; ++g) {
      uint32_t word = 0;
      for (int t = 0; t < p.Lanes; ++t) {
        const int i = g * p.Lanes + t;
        if (i >= p.PW)
          continue; // padding contributes nothing
        const int v = p.Bytes[static_cast<size_t>(j) * p.PW + i] - p.Offset;
        if (p.Lanes == 4)
          word |= static_cast<uint32_t>(static_cast<uint8_t>(static_cast<int8_t>(v))) << (8 * t);
        else
          word |= static_cast<uint32_t>(static_cast<uint16_t>(v)) << (16 * t);
      }
      p.Packed[static_cast<size_t>(j) * p.Groups + g] = static_cast<int32_t>(word);
    }
  return p;
}

namespace {

void DirectScalar(const TDirectPattern& Pattern, const uint8_t* Region, ptrdiff_t RegionStride,
                  int TH, int TW, double* K, ptrdiff_t KStride) {
  for (int r = 0; r < TH; ++r)
    for (int c = 0; c < TW; ++c) {
      int64_t acc = 0;
      for (int j = 0; j < Pattern.PH; ++j) {
        const uint8_t* w = Region + (r + j) * RegionStride + c;
        const uint8_t* q = Pattern.Bytes.data() + static_cast<size_t>(j) * Pattern.PW;
        int32_t rowAcc = 0; // a row of PW products of bytes, in 32 bits while that is exact
        if (Pattern.PW <= MaxByteProductsInt32) {
          for (int i = 0; i < Pattern.PW; ++i)
            rowAcc += w[i] * q[i];
          acc += rowAcc;
        } else {
          for (int i = 0; i < Pattern.PW; ++i)
            acc += w[i] * q[i];
        }
      }
      K[r * KStride + c] = static_cast<double>(acc);
    }
}

#ifdef NGC_X86
// Expanded rows: word x of a row holds the Lanes bytes starting at column x, so that the word
// for output x and pattern group g sits at x + g * Lanes and a vector load covers consecutive x.
void Expand(const TDirectPattern& Pattern, const uint8_t* Region, ptrdiff_t RegionStride, int Rows,
            int Width, uint32_t* E) {
  for (int r = 0; r < Rows; ++r) {
    const uint8_t* src = Region + r * RegionStride;
    uint32_t* dst = E + static_cast<ptrdiff_t>(r) * Width;
    if (Pattern.Lanes == 4) {
      for (int x = 0; x < Width; ++x) {
        uint32_t v;
        std::memcpy(&v, src + x, 4);
        dst[x] = v;
      }
    } else {
      for (int x = 0; x < Width; ++x)
        dst[x] = static_cast<uint32_t>(src[x]) | (static_cast<uint32_t>(src[x + 1]) << 16);
    }
  }
}

__attribute__((target("sse2"))) void MaddSse2(const TDirectPattern& Pattern, const uint32_t* E,
                                              ptrdiff_t ExpandedStride, int TH, int PaddedWidth,
                                              double* K, ptrdiff_t KStride) {
  const int32_t* packed = Pattern.Packed.data();
  for (int r = 0; r < TH; ++r)
    for (int x = 0; x < PaddedWidth; x += 16) {
      __m128i a0 = _mm_setzero_si128(), a1 = a0, a2 = a0, a3 = a0;
      for (int j = 0; j < Pattern.PH; ++j) {
        const uint32_t* row = E + (r + j) * ExpandedStride + x;
        const int32_t* pr = packed + j * Pattern.Groups;
        for (int g = 0; g < Pattern.Groups; ++g) {
          const __m128i pv = _mm_set1_epi32(pr[g]);
          const uint32_t* w = row + 2 * g;
          a0 = _mm_add_epi32(
              a0, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w)), pv));
          a1 = _mm_add_epi32(
              a1, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 4)), pv));
          a2 = _mm_add_epi32(
              a2, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 8)), pv));
          a3 = _mm_add_epi32(
              a3, _mm_madd_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(w + 12)), pv));
        }
      }
      double* o = K + r * KStride + x;
      const __m128i acc[4] = {a0, a1, a2, a3};
      for (int t = 0; t < 4; ++t) {
        _mm_storeu_pd(o + 4 * t, _mm_cvtepi32_pd(acc[t]));
        _mm_storeu_pd(o + 4 * t + 2, _mm_cvtepi32_pd(_mm_shuffle_epi32(acc[t], 0x4E)));
      }
    }
}

__attribute__((target("avx2"))) void MaddAvx2(const TDirectPattern& Pattern, const uint32_t* E,
                                              ptrdiff_t ExpandedStride, int TH, int PaddedWidth,
                                              double* K, ptrdiff_t KStride) {
  const int32_t* packed = Pattern.Packed.data();
  for (int r = 0; r < TH; ++r)
    for (int x = 0; x < PaddedWidth; x += 32) {
      __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0, a3 = a0;
      for (int j = 0; j < Pattern.PH; ++j) {
        const uint32_t* row = E + (r + j) * ExpandedStride + x;
        const int32_t* pr = packed + j * Pattern.Groups;
        for (int g = 0; g < Pattern.Groups; ++g) {
          const __m256i pv = _mm256_set1_epi32(pr[g]);
          const uint32_t* w = row + 2 * g;
          a0 = _mm256_add_epi32(
              a0, _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w)), pv));
          a1 = _mm256_add_epi32(
              a1,
              _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 8)), pv));
          a2 = _mm256_add_epi32(
              a2,
              _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 16)), pv));
          a3 = _mm256_add_epi32(
              a3,
              _mm256_madd_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(w + 24)), pv));
        }
      }
      double* o = K + r * KStride + x;
      const __m256i acc[4] = {a0, a1, a2, a3};
      for (int t = 0; t < 4; ++t) {
        _mm256_storeu_pd(o + 8 * t, _mm256_cvtepi32_pd(_mm256_castsi256_si128(acc[t])));
        _mm256_storeu_pd(o + 8 * t + 4, _mm256_cvtepi32_pd(_mm256_extracti128_si256(acc[t], 1)));
      }
    }
}

__attribute__((target("avx512f,avx512bw,avx512vnni"))) void
DotVnni(const TDirectPattern& Pattern, const uint32_t* E, ptrdiff_t ExpandedStride, int TH,
        int PaddedWidth, double* K, ptrdiff_t KStride) {
  const int32_t* packed = Pattern.Packed.data();
  for (int r = 0; r < TH; ++r)
    for (int x = 0; x < PaddedWidth; x += 64) {
      // Two sets of accumulators (even and odd groups) hide the latency of vpdpbusd.
      __m512i a0 = _mm512_setzero_si512(), a1 = a0, a2 = a0, a3 = a0;
      __m512i b0 = a0, b1 = a0, b2 = a0, b3 = a0;
      for (int j = 0; j < Pattern.PH; ++j) {
        const uint32_t* row = E + (r + j) * ExpandedStride + x;
        const int32_t* pr = packed + j * Pattern.Groups;
        for (int g = 0; g < Pattern.Groups; g += 2) {
          const __m512i pa = _mm512_set1_epi32(pr[g]);
          const __m512i pb = _mm512_set1_epi32(pr[g + 1]);
          const uint32_t* w = row + 4 * g;
          a0 = _mm512_dpbusd_epi32(a0, _mm512_loadu_si512(w), pa);
          a1 = _mm512_dpbusd_epi32(a1, _mm512_loadu_si512(w + 16), pa);
          a2 = _mm512_dpbusd_epi32(a2, _mm512_loadu_si512(w + 32), pa);
          a3 = _mm512_dpbusd_epi32(a3, _mm512_loadu_si512(w + 48), pa);
          b0 = _mm512_dpbusd_epi32(b0, _mm512_loadu_si512(w + 4), pb);
          b1 = _mm512_dpbusd_epi32(b1, _mm512_loadu_si512(w + 20), pb);
          b2 = _mm512_dpbusd_epi32(b2, _mm512_loadu_si512(w + 36), pb);
          b3 = _mm512_dpbusd_epi32(b3, _mm512_loadu_si512(w + 52), pb);
        }
      }
      double* o = K + r * KStride + x;
      const __m512i acc[4] = {_mm512_add_epi32(a0, b0), _mm512_add_epi32(a1, b1),
                              _mm512_add_epi32(a2, b2), _mm512_add_epi32(a3, b3)};
      for (int t = 0; t < 4; ++t) {
        // The zero-masked forms: the plain ones start from an "undefined" register that GCC 12
        // reports as maybe uninitialised.
        _mm512_storeu_pd(o + 16 * t, _mm512_maskz_cvtepi32_pd(
                                         0xFF, _mm512_maskz_extracti64x4_epi64(0xFF, acc[t], 0)));
        _mm512_storeu_pd(
            o + 16 * t + 8,
            _mm512_maskz_cvtepi32_pd(0xFF, _mm512_maskz_extracti64x4_epi64(0xFF, acc[t], 1)));
      }
    }
}

// Window layers for the tile kernel: word w of layer L holds the bytes of rows qL .. qL + q - 1
// and columns w .. w + Lanes - 1 (row-major within the word); rows past Rows read 0. The
// region has Width + 4 readable bytes per row; Width is a multiple of 16.
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void
ExpandAmx(const TDirectPattern& Pattern, const uint8_t* Region, ptrdiff_t RegionStride, int Rows,
          int Layers, int Width, uint32_t* E) {
  const int q = Pattern.RowsPerWord;
  // byte 4i + b of 16 words from the source vector: q = 1: column i + b; q = 2: row b / 2
  // (second operand from 64), column i + b % 2; q = 4: row b (16 bytes each), column i
  alignas(64) uint8_t index[64];
  for (int i = 0; i < 16; ++i)
    for (int b = 0; b < 4; ++b)
      index[4 * i + b] = static_cast<uint8_t>(q == 1   ? i + b
                                              : q == 2 ? (b / 2) * 64 + i + b % 2
                                                       : 16 * b + i);
  const __m512i idx = _mm512_load_si512(index);
  const __m512i zero = _mm512_setzero_si512();
  for (int layer = 0; layer < Layers; ++layer) {
    __m512i* dst = reinterpret_cast<__m512i*>(E + static_cast<ptrdiff_t>(layer) * Width);
    const uint8_t* src[4];
    bool any = false;
    for (int t = 0; t < q; ++t) {
      const int y = layer * q + t;
      src[t] = y < Rows ? Region + y * RegionStride : nullptr;
      any = any || src[t];
    }
    if (!any) {
      for (int w = 0; w < Width; w += 16)
        _mm512_storeu_si512(dst + w / 16, zero);
      continue;
    }
    for (int w = 0; w < Width; w += 16) {
      __m512i v;
      if (q == 1) {
        v = _mm512_maskz_permutexvar_epi8(~0ull, idx, _mm512_maskz_loadu_epi8(0x7FFFF, src[0] + w));
      } else if (q == 2) {
        const __m512i a = src[0] ? _mm512_maskz_loadu_epi8(0x1FFFF, src[0] + w) : zero;
        const __m512i b = src[1] ? _mm512_maskz_loadu_epi8(0x1FFFF, src[1] + w) : zero;
        v = _mm512_permutex2var_epi8(a, idx, b);
      } else {
        // row t in bytes 16t .. 16t + 15
        auto load = [&](int T) {
          return src[T] ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[T] + w))
                        : _mm_setzero_si128();
        };
        v = _mm512_inserti32x4(_mm512_castsi128_si512(load(0)), load(1), 1);
        v = _mm512_inserti32x4(v, load(2), 2);
        v = _mm512_inserti32x4(v, load(3), 3);
        v = _mm512_maskz_permutexvar_epi8(~0ull, idx, v);
      }
      _mm512_storeu_si512(dst + w / 16, v);
    }
  }
}

struct alignas(64) TTileConfig {
  uint8_t Palette;
  uint8_t StartRow;
  uint8_t Reserved[14];
  uint16_t ColsB[16];
  uint8_t Rows[16];
};

#define NGC_AMX_TILES "amx-tile,amx-int8"

// The tile unit (AMX-TILE, AMX-INT8) in the roles DotAmxBlocks gives its eight tiles of 16 rows
// of 64 bytes: 0..3 the sums of a block of 32 x 32 positions (0, 1: rows 0..15, columns 0..15
// and 16..31; 2, 3: rows 16..31), 4 and 5 the pattern rows that meet the block's upper and
// lower half, 6 and 7 the window operands of its two column halves. The operands of a chunk
// are loaded before its products: a load into a tile that a product still reads waits for it,
// so loads between products would stall the unit.
struct THardwareTiles {
  __attribute__((target(NGC_AMX_TILES))) void Begin() {
    TTileConfig config{};
    config.Palette = 1;
    for (int t = 0; t < 8; ++t) {
      config.ColsB[t] = 64;
      config.Rows[t] = 16;
    }
    _tile_loadconfig(&config);
  }
  __attribute__((target(NGC_AMX_TILES))) void End() { _tile_release(); }
  __attribute__((target(NGC_AMX_TILES))) void ZeroSums() {
    _tile_zero(0);
    _tile_zero(1);
    _tile_zero(2);
    _tile_zero(3);
  }
  __attribute__((target(NGC_AMX_TILES))) void
  MultiplyBoth(const uint8_t* Window, ptrdiff_t WindowStride, const uint8_t* Upper,
               const uint8_t* Lower, ptrdiff_t TableStride) {
    _tile_loadd(6, Window, WindowStride);
    _tile_loadd(7, Window + 64, WindowStride);
    _tile_loadd(4, Upper, TableStride);
    _tile_loadd(5, Lower, TableStride);
    _tile_dpbuud(0, 4, 6);
    _tile_dpbuud(1, 4, 7);
    _tile_dpbuud(2, 5, 6);
    _tile_dpbuud(3, 5, 7);
  }
  __attribute__((target(NGC_AMX_TILES))) void MultiplyUpper(const uint8_t* Window,
                                                            ptrdiff_t WindowStride,
                                                            const uint8_t* Upper,
                                                            ptrdiff_t TableStride) {
    _tile_loadd(6, Window, WindowStride);
    _tile_loadd(7, Window + 64, WindowStride);
    _tile_loadd(4, Upper, TableStride);
    _tile_dpbuud(0, 4, 6);
    _tile_dpbuud(1, 4, 7);
  }
  __attribute__((target(NGC_AMX_TILES))) void MultiplyLower(const uint8_t* Window,
                                                            ptrdiff_t WindowStride,
                                                            const uint8_t* Lower,
                                                            ptrdiff_t TableStride) {
    _tile_loadd(6, Window, WindowStride);
    _tile_loadd(7, Window + 64, WindowStride);
    _tile_loadd(5, Lower, TableStride);
    _tile_dpbuud(2, 5, 6);
    _tile_dpbuud(3, 5, 7);
  }
  __attribute__((target(NGC_AMX_TILES))) void StoreUpper(uint32_t* K, ptrdiff_t RowBytes) {
    _tile_stored(0, K, RowBytes);
    _tile_stored(1, K + 16, RowBytes);
  }
  __attribute__((target(NGC_AMX_TILES))) void StoreLower(uint32_t* K, ptrdiff_t RowBytes) {
    _tile_stored(2, K, RowBytes);
    _tile_stored(3, K + 16, RowBytes);
  }
};
#endif

// The same tile roles in portable code, for processors without the unit (SetAmxEmulation): each
// tile 16 rows of 64 bytes, the products as TDPBUUD defines them (sums of four products of
// unsigned bytes added to 32-bit sums modulo 2^32).
class TEmulatedTiles {
public:
  void Begin() {}
  void End() {}
  void ZeroSums() { std::memset(FSums, 0, sizeof FSums); }
  void MultiplyBoth(const uint8_t* Window, ptrdiff_t WindowStride, const uint8_t* Upper,
                    const uint8_t* Lower, ptrdiff_t TableStride) {
    LoadWindow(Window, WindowStride);
    Load(FPattern[0], Upper, TableStride);
    Load(FPattern[1], Lower, TableStride);
    for (int half = 0; half < 2; ++half) {
      Multiply(FSums[half], FPattern[0], FWindow[half]);
      Multiply(FSums[2 + half], FPattern[1], FWindow[half]);
    }
  }
  void MultiplyUpper(const uint8_t* Window, ptrdiff_t WindowStride, const uint8_t* Upper,
                     ptrdiff_t TableStride) {
    LoadWindow(Window, WindowStride);
    Load(FPattern[0], Upper, TableStride);
    for (int half = 0; half < 2; ++half)
      Multiply(FSums[half], FPattern[0], FWindow[half]);
  }
  void MultiplyLower(const uint8_t* Window, ptrdiff_t WindowStride, const uint8_t* Lower,
                     ptrdiff_t TableStride) {
    LoadWindow(Window, WindowStride);
    Load(FPattern[1], Lower, TableStride);
    for (int half = 0; half < 2; ++half)
      Multiply(FSums[2 + half], FPattern[1], FWindow[half]);
  }
  void StoreUpper(uint32_t* K, ptrdiff_t RowBytes) { StorePair(0, K, RowBytes); }
  void StoreLower(uint32_t* K, ptrdiff_t RowBytes) { StorePair(2, K, RowBytes); }

private:
  using TBytes = uint8_t[16][64];
  using TSums = uint32_t[16][16];

  static void Load(TBytes& Tile, const uint8_t* Base, ptrdiff_t Stride) {
    for (int r = 0; r < 16; ++r)
      std::memcpy(Tile[r], Base + r * Stride, 64);
  }
  void LoadWindow(const uint8_t* Window, ptrdiff_t WindowStride) {
    Load(FWindow[0], Window, WindowStride);
    Load(FWindow[1], Window + 64, WindowStride);
  }
  // Sums[m][n] += sum over k < 16 and i < 4 of A[m][4k + i] * B[k][4n + i].
  static void Multiply(TSums& Sums, const TBytes& A, const TBytes& B) {
    for (int m = 0; m < 16; ++m)
      for (int n = 0; n < 16; ++n) {
        uint32_t sum = Sums[m][n];
        for (int k = 0; k < 16; ++k)
          for (int i = 0; i < 4; ++i)
            sum += static_cast<uint32_t>(A[m][4 * k + i]) * B[k][4 * n + i];
        Sums[m][n] = sum;
      }
  }
  // Sums tiles First and First + 1 side by side: rows of 32 values, RowBytes apart.
  void StorePair(int First, uint32_t* K, ptrdiff_t RowBytes) const {
    for (int r = 0; r < 16; ++r) {
      uint8_t* row = reinterpret_cast<uint8_t*>(K) + r * RowBytes;
      std::memcpy(row, FSums[First][r], 64);
      std::memcpy(row + 64, FSums[First + 1][r], 64);
    }
  }

  TSums FSums[4];
  TBytes FPattern[2]; // pattern rows that meet the upper and the lower half
  TBytes FWindow[2];  // window operands of the two column halves
};

// Blocks of 32 x 32 output positions in the four sums tiles. For a layer at shift d below the
// block's first row the window operands of the two column halves meet the pattern rows of the
// upper and the lower half; shifts where a half meets no pattern row are skipped. The layers
// (ExpandAmx) are Width words wide.
template <typename TTiles>
inline void DotAmxBlocks(TTiles& Tiles, const TDirectPattern& Pattern, const uint32_t* E,
                         ptrdiff_t Width, int TH, int PaddedWidth, uint32_t* K, ptrdiff_t KStride) {
  Tiles.Begin();
  const int q = Pattern.RowsPerWord, chunks = Pattern.Chunks, cpc = 64 / q;
  const uint8_t* table = Pattern.Table.data()->B;
  const ptrdiff_t tableStride = 64 * static_cast<ptrdiff_t>(chunks);
  const ptrdiff_t windowStride = 16 / q; // bytes from one group of 4 bytes to the next
  const ptrdiff_t layerBytes = 4 * Width;
  const ptrdiff_t rowBytes = 4 * KStride;
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(E);
  for (int rb = 0; rb < TH; rb += 32) {
    const bool lower = rb + 16 < TH;
    const int end0 = Pattern.PH + 15; // upper half: shifts 0 .. PH + 14
    const int begin1 = 17 - q;        // lower half: shifts 16 - (q - 1) .. PH + 30
    const int end = lower ? Pattern.PH + 31 : end0;
    for (int xb = 0; xb < PaddedWidth; xb += 32) {
      Tiles.ZeroSums();
      for (int d = 0; d < end; d += q) {
        const uint8_t* layer = bytes + ((rb + d) / q) * layerBytes + 4 * xb;
        const uint8_t* upper = table + (Pattern.TableTop - d) * tableStride;
        const uint8_t* below = upper + 16 * tableStride;
        // the window rows two shifts ahead come from the second-level cache meanwhile
        const uint8_t* ahead = layer + 2 * layerBytes;
        const bool up = d < end0, low = lower && d >= begin1;
        for (int c = 0; c < chunks; ++c) {
          const uint8_t* w = layer + 4 * c * cpc;
          for (int line = 0; line < 6; ++line)
            __builtin_prefetch(ahead + 4 * c * cpc + 64 * line, 0, 3);
          if (up && low)
            Tiles.MultiplyBoth(w, windowStride, upper + 64 * c, below + 64 * c, tableStride);
          else if (up)
            Tiles.MultiplyUpper(w, windowStride, upper + 64 * c, tableStride);
          else
            Tiles.MultiplyLower(w, windowStride, below + 64 * c, tableStride);
        }
      }
      // sums modulo 2^32 of unsigned products, read back as unsigned (see AmxMaxArea)
      Tiles.StoreUpper(K + rb * KStride + xb, rowBytes);
      if (lower)
        Tiles.StoreLower(K + (rb + 16) * KStride + xb, rowBytes);
    }
  }
  Tiles.End();
}

#ifdef NGC_X86
__attribute__((target(NGC_AMX_TILES ",avx512f"), flatten)) void
DotAmx(const TDirectPattern& Pattern, const uint32_t* E, ptrdiff_t Width, int TH, int PaddedWidth,
       uint32_t* K, ptrdiff_t KStride) {
  THardwareTiles tiles;
  DotAmxBlocks(tiles, Pattern, E, Width, TH, PaddedWidth, K, KStride);
}
#endif

void DotAmxEmulated(const TDirectPattern& Pattern, const uint32_t* E, ptrdiff_t Width, int TH,
                    int PaddedWidth, uint32_t* K, ptrdiff_t KStride) {
  TEmulatedTiles tiles;
  DotAmxBlocks(tiles, Pattern, E, Width, TH, PaddedWidth, K, KStride);
}

// ExpandAmx in portable code (the emulation's, where the processor lacks AVX-512 VBMI).
void ExpandAmxPortable(const TDirectPattern& Pattern, const uint8_t* Region, ptrdiff_t RegionStride,
                       int Rows, int Layers, int Width, uint32_t* E) {
  const int q = Pattern.RowsPerWord, lanes = Pattern.Lanes;
  for (int layer = 0; layer < Layers; ++layer)
    for (int w = 0; w < Width; ++w) {
      uint8_t word[4] = {};
      for (int t = 0; t < q; ++t) {
        const int y = layer * q + t;
        if (y < Rows)
          for (int u = 0; u < lanes; ++u)
            word[t * lanes + u] = Region[y * RegionStride + w + u];
      }
      std::memcpy(E + static_cast<ptrdiff_t>(layer) * Width + w, word, 4);
    }
}

} // namespace

void DirectTileAmx(const TDirectPattern& Pattern, const uint8_t* Region, ptrdiff_t RegionStride,
                   int TH, int TW, uint32_t* K, ptrdiff_t KStride, TDirectScratch& Scratch) {
  const int twp = (TW + DirectBlock - 1) / DirectBlock * DirectBlock;
  const int width = twp + Pattern.Groups * Pattern.Lanes;
  const int q = Pattern.RowsPerWord;
  // the kernel reads layers up to shift PH + 30 + q below the last block of 32 rows
  const int layers = ((TH + 31) / 32 * 32 + Pattern.PH + 31 + q) / q + 1;
  Scratch.Expanded.resize(static_cast<size_t>(layers) * width);
  uint32_t* e = Scratch.Expanded.data();
  const int rows = TH + Pattern.PH - 1;
#ifdef NGC_X86
  // The unit's processors have VBMI (AmxUsable asks for it).
  if (HasVbmi())
    ExpandAmx(Pattern, Region, RegionStride, rows, layers, width, e);
  else
    ExpandAmxPortable(Pattern, Region, RegionStride, rows, layers, width, e);
  if (!AmxEmulation()) {
    DotAmx(Pattern, e, width, TH, twp, K, KStride);
    return;
  }
#else
  ExpandAmxPortable(Pattern, Region, RegionStride, rows, layers, width, e);
#endif
  DotAmxEmulated(Pattern, e, width, TH, twp, K, KStride);
}

void DirectTile(const TDirectPattern& Pattern, const uint8_t* Region, ptrdiff_t RegionStride,
                int TH, int TW, double* K, ptrdiff_t KStride, TDirectScratch& Scratch) {
#ifdef NGC_X86
  if (Pattern.Level != TSimdLevel::Scalar) {
    const int twp = (TW + DirectBlock - 1) / DirectBlock * DirectBlock;
    const int width = twp + Pattern.Groups * Pattern.Lanes;
    const int rows = TH + Pattern.PH - 1;
    Scratch.Expanded.resize(static_cast<size_t>(rows) * width);
    Expand(Pattern, Region, RegionStride, rows, width, Scratch.Expanded.data());
    switch (Pattern.Level) {
    case TSimdLevel::Avx512Vnni:
      DotVnni(Pattern, Scratch.Expanded.data(), width, TH, twp, K, KStride);
      return;
    case TSimdLevel::Avx2:
      MaddAvx2(Pattern, Scratch.Expanded.data(), width, TH, twp, K, KStride);
      return;
    default:
      MaddSse2(Pattern, Scratch.Expanded.data(), width, TH, twp, K, KStride);
      return;
    }
  }
#endif
  (void)Scratch;
  DirectScalar(Pattern, Region, RegionStride, TH, TW, K, KStride);
}

} // namespace ngcfast
