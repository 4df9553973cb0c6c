// The engine of pattern sets: the variants of one pattern size matched in one pass over the main
// image, tile by tile, on the tiles, paths, normalisation and threads of the engine of one pattern
// (ngcFastTiles.h).
//
// The FFT path transforms each tile of the main image once (w - 128, and for masked variants
// (w - 128)^2 - 8192 as well) and keeps the transform; each variant then costs a product with its
// own spectrum and the inverse transform. An unmasked variant goes through the normalisation of
// the one-pattern engine, so its map and scores are those of ComputeNgcMap byte for byte. A
// masked variant needs three correlations of the window with its mask M: Sum M w, Sum M w^2 and
// Sum M (t - mt) w, mt the rounded mean of the used pattern pixels. The first two depend on the
// mask alone and are made once per tile for every variant of that mask (the variants turned by one
// angle share it across patterns of one size). All three are exact integers: the FFT outputs are
// rounded within the checked bound (the squares, up to 64 times larger in value than the bytes,
// enter the bound with that factor), and a tile whose residual fails the check is computed by the
// direct path. From them, with mw the rounded mean of the used window pixels, the score is
// ExactScore of Sum M (t - mt)(w - mw), Sum M (w - mw)^2 and the differences of the sums from n
// times the rounded means, as for unmasked patterns.
//
// A pattern of several variants gets, at every position, the variant of the best score: each
// variant's tile is normalised into the worker's own buffers and merged into the pattern's
// outputs, which only that worker writes at those positions.

#include "ngcPatternSet.h"

#include "Errors.h"
#include "ngcFastInternal.h"
#include "ngcFastTiles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

using namespace ngcfast;

// ---------------------------------------------------------------------------------------------
// What a set keeps between main images: per pattern size, the spectra of its variants and masks
// for the tile size last used with it.

namespace {

struct TSpectra {
  int Ny = 0, Nx = 0;
  std::map<int, TFftwArray<fftw_complex>> Variants; // by the variant's index in the set
  std::map<int, TFftwArray<fftw_complex>> Masks;    // by mask group
};

} // namespace

struct TNgcSetCache {
  std::mutex Lock;
  std::map<std::pair<int, int>, std::shared_ptr<const TSpectra>> BySize;
};

std::shared_ptr<TNgcSetCache> NewNgcSetCache() {
  return std::make_shared<TNgcSetCache>();
}

namespace {

// ---------------------------------------------------------------------------------------------
// Set-up

// The most memory the spectra of one pattern size may take; a tile size that would need more is
// not chosen (smaller tiles need smaller spectra).
constexpr double SpectraBudgetBytes = 512.0 * 1024 * 1024;
// Rough costs of a masked variant (see the engine's cost model): the normalisation of one
// position, and the multiply-adds per nanosecond of the direct sums (three per used pixel).
constexpr double MaskedPositionNs = 8.0, MaskedMacsPerNs = 8.0;
// The squares the FFT path transforms lie in -8192..8192, 64 times the range of the bytes.
constexpr double SquareBoundFactor = 64.0;

// A used pixel of a masked variant: its place and its value less the rounded mean.
struct TUsed {
  int X, Y, T;
};

// The constants of a masked variant's scores.
struct TMaskedConst {
  double N = 0, InvN = 0;
  double Dt = 0;   // St - n mt
  double DenP = 0; // n Sum (t - mt)^2 - Dt^2
  const uint8_t* Lut = nullptr;
};

struct TVariantWork {
  int Index = 0; // in the set
  int Pattern = 0;
  int Slot = 0; // the pattern whose outputs it writes
  bool Masked = false;
  bool Flat = false; // every score 0, every level 128
  TCalc Calc;        // unmasked: the one-pattern engine's set-up
  TMaskedConst Norm; // masked
  int MaskGroup = -1;
  double SpectrumSq = 0; // the sum of squares of the values the spectrum transforms
  std::vector<TUsed> Used;
  const fftw_complex* Spectrum = nullptr;
  const fftw_complex* MaskSpectrum = nullptr;
};

struct TGroup {
  int PW = 0, PH = 0;
  int X1 = 0, Y1 = 0; // positions [0, X1) x [0, Y1)
  TPath Path = TPath::Direct;
  int Ny = 0, Nx = 0;
  const TFftPlans* Plans = nullptr;
  int TW = 0, TH = 0, TilesAcross = 0, Bands = 0, Threads = 1;
  double CostNs = 0;
  // unmasked first, then masked ones by mask group
  std::vector<TVariantWork> Variants;
  bool AnyMasked = false, AnyUnmasked = false;
  std::vector<int> MaskGroups; // the groups of the masked variants, each once
  // Per pattern of the set: the pattern whose outputs it writes (itself, or the first pattern
  // that shares them), and per such output the variants that write to it.
  std::vector<int> Slot;
  std::vector<int> SlotVariants;
  std::shared_ptr<const TSpectra> Spectra;
};

void SetMasked(TVariantWork& W, const RNgcVariant& V, const uint8_t* Lut) {
  int64_t n = 0, st = 0;
  for (int y = 0; y < V.Height; ++y)
    for (int x = 0; x < V.Width; ++x) {
      const size_t at = static_cast<size_t>(y) * V.Width + x;
      if (V.Mask[at]) {
        ++n;
        st += V.Pixels[at];
      }
    }
  const int64_t mt = n > 0 ? ExactRoundedMean(st, n) : 0;
  int64_t stt = 0;
  W.Used.clear();
  W.Used.reserve(static_cast<size_t>(n));
  for (int y = 0; y < V.Height; ++y)
    for (int x = 0; x < V.Width; ++x) {
      const size_t at = static_cast<size_t>(y) * V.Width + x;
      if (!V.Mask[at])
        continue;
      const int t = V.Pixels[at] - static_cast<int>(mt);
      stt += static_cast<int64_t>(t) * t;
      W.Used.push_back({x, y, t});
    }
  const int64_t dt = st - n * mt;
  W.Norm.N = static_cast<double>(n);
  W.Norm.InvN = n > 0 ? 1.0 / W.Norm.N : 0.0;
  W.Norm.Dt = static_cast<double>(dt);
  W.Norm.DenP = static_cast<double>(static_cast<long double>(n) * static_cast<long double>(stt) -
                                    static_cast<long double>(dt) * static_cast<long double>(dt));
  W.Norm.Lut = Lut;
  W.SpectrumSq = static_cast<double>(stt);
  W.Flat = !(W.Norm.DenP > 0);
}

void SetUnmasked(TVariantWork& W, const RNgcVariant& V, const TNgcImage& Main, const uint8_t* Lut) {
  const TNgcImage pattern = V.View();
  const TPatternSums sums = PatternSums(pattern);
  W.Flat = sums.SumSq == 0;
  TCalc& c = W.Calc;
  c.Main = Main;
  c.Pattern = pattern;
  c.PW = V.Width;
  c.PH = V.Height;
  c.N = sums.N;
  c.X1 = Main.Width - V.Width + 1;
  c.Y1 = Main.Height - V.Height + 1;
  if (W.Flat)
    return;
  c.Direct = PackDirectPattern(pattern, DirectKernelLevel());
  SetNormalisation(c, sums, Lut);
  W.SpectrumSq = c.NormFft.Spp;
}

// Whether every correlation of the group keeps its rounding bound on Ny x Nx tiles.
bool BoundsHold(const TGroup& G, int Ny, int Nx) {
  for (const TVariantWork& v : G.Variants) {
    if (v.Flat)
      continue;
    if (FftErrorBound(Ny, Nx, v.SpectrumSq) > FftMaxBound)
      return false;
    if (v.Masked && FftErrorBound(Ny, Nx, v.Norm.N) * SquareBoundFactor > FftMaxBound)
      return false;
  }
  return true;
}

// Transforms per tile: the forward ones of the tile, and the inverse ones of the variants.
void TransformCounts(const TGroup& G, int& Forward, int& Inverse) {
  Forward = G.AnyMasked ? 2 : 1;
  Inverse = 2 * static_cast<int>(G.MaskGroups.size());
  for (const TVariantWork& v : G.Variants)
    Inverse += v.Flat ? 0 : 1;
}

// The FFT tile of least estimated cost for the group; false when no size keeps the bounds.
bool ChooseSetTile(const TGroup& G, int Threads, TFftTile& Best) {
  const int ow = G.X1, oh = G.Y1;
  int forward = 0, inverse = 0;
  TransformCounts(G, forward, inverse);
  const int spectra = inverse - 0; // one spectrum per inverse transform's pattern side
  double positionNs = 0;
  for (const TVariantWork& v : G.Variants)
    positionNs += v.Flat ? 0 : v.Masked ? MaskedPositionNs : FftPositionNs;
  Best.CostNs = std::numeric_limits<double>::infinity();
  for (int ny : FftSides(G.PH))
    for (int nx : FftSides(G.PW)) {
      if (static_cast<double>(ny) * nx > FftMaxPixels)
        continue;
      const int th = ny - G.PH + 1, tw = nx - G.PW + 1;
      if ((th > 2 * oh + FftTileSlack && ny > FftMinSide) ||
          (tw > 2 * ow + FftTileSlack && nx > FftMinSide))
        continue;
      const double spectrumBytes = (nx / 2 + 1.0) * (ny + 4.0) * sizeof(fftw_complex);
      if (spectra * spectrumBytes > SpectraBudgetBytes)
        continue;
      if (!BoundsHold(G, ny, nx))
        continue;
      const double tiles =
          std::ceil(static_cast<double>(oh) / th) * std::ceil(static_cast<double>(ow) / tw);
      const double perTile = FftCostPerTile(ny, nx) * (forward + inverse) / 2;
      const double cost = std::ceil(tiles / Threads) * perTile +
                          FftCostPerTile(ny, nx) * spectra / 2 / Threads +
                          static_cast<double>(ow) * oh * positionNs / Threads;
      if (cost < Best.CostNs)
        Best = {ny, nx, cost};
    }
  if (!std::isfinite(Best.CostNs))
    return false;
  const TTileOverride& hook = TileOverride();
  if (hook.FftNy >= G.PH && hook.FftNx >= G.PW && BoundsHold(G, hook.FftNy, hook.FftNx)) {
    Best.Ny = hook.FftNy;
    Best.Nx = hook.FftNx;
  }
  return true;
}

void ChooseGroupPath(TGroup& G, TNgcEngine Engine, int Threads) {
  const int ow = G.X1, oh = G.Y1;
  double perPosition = 0;
  for (const TVariantWork& v : G.Variants)
    if (!v.Flat)
      perPosition += v.Masked ? 3.0 * v.Norm.N / MaskedMacsPerNs + MaskedPositionNs
                              : DirectCostPerPosition(G.PW, G.PH, v.Calc.Direct.Level);
  const double directCost = static_cast<double>(ow) * oh * perPosition / Threads;
  TFftTile fft;
  const bool fftPossible = Engine != TNgcEngine::Direct && ChooseSetTile(G, Threads, fft);
  if (fftPossible && (Engine != TNgcEngine::Auto || fft.CostNs < directCost)) {
    G.Path = TPath::Fft;
    G.Ny = fft.Ny;
    G.Nx = fft.Nx;
    G.CostNs = fft.CostNs;
    G.TW = fft.Nx - G.PW + 1;
    G.TH = fft.Ny - G.PH + 1;
    return;
  }
  G.Path = TPath::Direct;
  G.CostNs = directCost;
  const TTileOverride& hook = TileOverride();
  const int height = DirectKernelLevel() == TSimdLevel::Amx ? DirectTileHAmx : DirectTileH;
  G.TW = std::min(ow, hook.DirectW > 0 ? hook.DirectW : DirectTileW);
  G.TH = std::min(oh, hook.DirectH > 0 ? hook.DirectH : height);
}

// The groups of the set's variants by pattern size, each with its path, tiles and threads;
// variants of patterns that ask for nothing are left out, and so are sizes that do not fit.
std::vector<TGroup> MakeGroups(const TNgcImage& Main, const TNgcPatternSet& Set, const uint8_t* Lut,
                               const std::vector<TNgcPatternOutput>& Outputs,
                               const TNgcSetOptions& Options) {
  std::map<std::pair<int, int>, TGroup> bySize;
  for (const RNgcVariant& v : Set.Variants()) {
    const TNgcPatternOutput& out = Outputs[static_cast<size_t>(v.Pattern)];
    if (!out.Map.Bits && !out.Scores.Bits && !out.Variants.Bits && out.TileGroup < 0)
      continue;
    if (v.Width > Main.Width || v.Height > Main.Height)
      continue;
    TGroup& g = bySize[{v.Height, v.Width}];
    g.PW = v.Width;
    g.PH = v.Height;
    g.X1 = Main.Width - v.Width + 1;
    g.Y1 = Main.Height - v.Height + 1;
    TVariantWork w;
    w.Index = static_cast<int>(&v - Set.Variants().data());
    w.Pattern = v.Pattern;
    w.Masked = v.Masked();
    w.MaskGroup = v.MaskGroup;
    if (w.Masked)
      SetMasked(w, v, Lut);
    else
      SetUnmasked(w, v, Main, Lut);
    g.Variants.push_back(std::move(w));
  }
  const int threads = Options.Threads > 0 ? Options.Threads : NgcDefaultThreads();
  std::vector<TGroup> groups;
  for (auto& entry : bySize) {
    TGroup& g = entry.second;
    std::stable_sort(
        g.Variants.begin(), g.Variants.end(), [](const TVariantWork& A, const TVariantWork& B) {
          return std::make_pair(A.Masked, A.MaskGroup) < std::make_pair(B.Masked, B.MaskGroup);
        });
    g.Slot.resize(static_cast<size_t>(Set.PatternCount()));
    for (int p = 0; p < Set.PatternCount(); ++p) {
      const TNgcPatternOutput& out = Outputs[static_cast<size_t>(p)];
      int slot = p;
      for (int q = 0; q < p && (out.Scores.Bits || out.TileGroup >= 0); ++q) {
        const TNgcPatternOutput& other = Outputs[static_cast<size_t>(q)];
        if (out.TileGroup >= 0 ? other.TileGroup == out.TileGroup
                               : other.Scores.Bits == out.Scores.Bits) {
          slot = q;
          break;
        }
      }
      g.Slot[static_cast<size_t>(p)] = slot;
    }
    g.SlotVariants.assign(static_cast<size_t>(Set.PatternCount()), 0);
    for (TVariantWork& v : g.Variants) {
      v.Slot = g.Slot[static_cast<size_t>(v.Pattern)];
      ++g.SlotVariants[static_cast<size_t>(v.Slot)];
      if (!v.Masked && !v.Flat)
        g.AnyUnmasked = true;
      if (v.Masked && !v.Flat) {
        g.AnyMasked = true;
        if (g.MaskGroups.empty() || g.MaskGroups.back() != v.MaskGroup)
          g.MaskGroups.push_back(v.MaskGroup);
      }
    }
    if (Options.Engine != TNgcEngine::Reference)
      ChooseGroupPath(g, Options.Engine, threads);
    else
      g.TW = g.X1, g.TH = g.Y1;
    g.TilesAcross = (g.X1 + g.TW - 1) / g.TW;
    g.Bands = (g.Y1 + g.TH - 1) / g.TH;
    g.Threads = std::clamp(threads, 1, std::min(g.TilesAcross * g.Bands, NgcMaxThreads));
    if (Options.Threads <= 0 && g.CostNs * threads < SmallJobNs)
      g.Threads = 1;
    groups.push_back(std::move(g));
  }
  return groups;
}

// ---------------------------------------------------------------------------------------------
// Spectra

// The conjugated spectrum of Value(x, y) over the pattern's frame, zero-padded to the tile and
// scaled by 1 / (Ny Nx), stored by columns as the products read it.
template <typename TValue>
TFftwArray<fftw_complex> PatternSpectrum(const TFftPlans& P, TWorker& Worker, int PW, int PH,
                                         TValue&& Value) {
  EnsureFftBuffers(Worker, P);
  const size_t bins = static_cast<size_t>(P.Hx) * P.ColStride;
  TFftwArray<fftw_complex> spectrum = MakePageBuffer<fftw_complex>(bins);
  const int nx = P.Nx;
  FftForwardRows(
      P,
      [&](int R0, double* Rows) {
        std::fill(Rows, Rows + static_cast<size_t>(FftRowChunk) * nx, 0.0);
        for (int j = R0; j < std::min(PH, R0 + FftRowChunk); ++j)
          for (int i = 0; i < PW; ++i)
            Rows[static_cast<size_t>(j - R0) * nx + i] = Value(i, j);
      },
      Worker.Chunk.get(), Worker.Spectrum.get());
  FftForwardColumns(P, Worker.Spectrum.get(), Worker.Columns.get(), spectrum.get());
  const double scale = 1.0 / (static_cast<double>(P.Ny) * nx);
  for (size_t i = 0; i < bins; ++i) {
    spectrum.get()[i][0] *= scale;
    spectrum.get()[i][1] *= -scale; // the conjugate turns the convolution into a correlation
  }
  return spectrum;
}

// The spectra the group needs: from the set's cache when it holds them for this tile size, else
// made (on the group's threads) and kept there.
void PrepareSpectra(TGroup& G, const TNgcPatternSet& Set,
                    std::vector<std::unique_ptr<TWorker>>& Workers) {
  G.Plans = &FftPlans(G.Ny, G.Nx, false);
  TNgcSetCache& cache = Set.Cache();
  std::shared_ptr<const TSpectra> held;
  {
    std::lock_guard<std::mutex> guard(cache.Lock);
    const auto found = cache.BySize.find({G.PH, G.PW});
    if (found != cache.BySize.end())
      held = found->second;
  }
  if (held && (held->Ny != G.Ny || held->Nx != G.Nx))
    held.reset();
  // what is missing
  std::vector<const TVariantWork*> variants, masks;
  for (const TVariantWork& v : G.Variants) {
    if (v.Flat)
      continue;
    if (!held || !held->Variants.count(v.Index))
      variants.push_back(&v);
    if (v.Masked && (!held || !held->Masks.count(v.MaskGroup)) &&
        std::none_of(masks.begin(), masks.end(),
                     [&](const TVariantWork* M) { return M->MaskGroup == v.MaskGroup; }))
      masks.push_back(&v);
  }
  if (!variants.empty() || !masks.empty()) {
    auto made = std::make_shared<TSpectra>();
    made->Ny = G.Ny;
    made->Nx = G.Nx;
    const int jobs = static_cast<int>(variants.size() + masks.size());
    std::vector<TFftwArray<fftw_complex>> results(static_cast<size_t>(jobs));
    const TFftPlans& plans = *G.Plans;
    const int pw = G.PW, ph = G.PH;
    TTileScheduler(
        jobs, std::min(G.Threads, jobs),
        [&](int Worker, int Job) {
          TWorker& worker = *Workers[static_cast<size_t>(Worker)];
          const size_t at = static_cast<size_t>(Job);
          if (at < variants.size()) {
            const TVariantWork& v = *variants[at];
            const RNgcVariant& variant = Set.Variant(v.Index);
            if (v.Masked) {
              std::vector<double> values(static_cast<size_t>(pw) * ph, 0.0);
              for (const TUsed& u : v.Used)
                values[static_cast<size_t>(u.Y) * pw + u.X] = u.T;
              results[at] = PatternSpectrum(plans, worker, pw, ph, [&](int X, int Y) {
                return values[static_cast<size_t>(Y) * pw + X];
              });
            } else {
              const double mp = v.Calc.NormFft.Mp;
              results[at] = PatternSpectrum(plans, worker, pw, ph, [&](int X, int Y) {
                return static_cast<double>(variant.Pixels[static_cast<size_t>(Y) * pw + X]) - mp;
              });
            }
          } else {
            const RNgcVariant& variant = Set.Variant(masks[at - variants.size()]->Index);
            results[at] = PatternSpectrum(plans, worker, pw, ph, [&](int X, int Y) {
              return static_cast<double>(variant.Mask[static_cast<size_t>(Y) * pw + X]);
            });
          }
        },
        [](int) { return 0; })
        .Run(TNgcOptions{});
    // the new entry holds what was held before as well; the old one stays alive while a
    // calculation on another thread still reads it
    if (held) {
      for (const auto& [index, spectrum] : held->Variants) {
        const size_t bins = static_cast<size_t>(plans.Hx) * plans.ColStride;
        TFftwArray<fftw_complex> copy = MakePageBuffer<fftw_complex>(bins);
        std::memcpy(copy.get(), spectrum.get(), bins * sizeof(fftw_complex));
        made->Variants.emplace(index, std::move(copy));
      }
      for (const auto& [group, spectrum] : held->Masks) {
        const size_t bins = static_cast<size_t>(plans.Hx) * plans.ColStride;
        TFftwArray<fftw_complex> copy = MakePageBuffer<fftw_complex>(bins);
        std::memcpy(copy.get(), spectrum.get(), bins * sizeof(fftw_complex));
        made->Masks.emplace(group, std::move(copy));
      }
    }
    for (size_t i = 0; i < variants.size(); ++i)
      made->Variants.emplace(variants[i]->Index, std::move(results[i]));
    for (size_t i = 0; i < masks.size(); ++i)
      made->Masks.emplace(masks[i]->MaskGroup, std::move(results[variants.size() + i]));
    held = made;
    std::lock_guard<std::mutex> guard(cache.Lock);
    cache.BySize[{G.PH, G.PW}] = held;
  }
  G.Spectra = held;
  for (TVariantWork& v : G.Variants) {
    if (v.Flat)
      continue;
    v.Spectrum = held->Variants.at(v.Index).get();
    if (v.Masked)
      v.MaskSpectrum = held->Masks.at(v.MaskGroup).get();
  }
}

// ---------------------------------------------------------------------------------------------
// Tiles

// The buffers of one worker beyond those of the one-pattern engine.
struct TSetWorker {
  TWorker* Base = nullptr;
  TFftwArray<fftw_complex> Stored, Stored2; // the tile's forward transforms, by columns
  size_t StoredSize = 0;
  std::vector<uint8_t> Map;   // a variant's tile, before the merge
  std::vector<float> Scores;  // likewise
  std::vector<double> K1, K2; // the mask's sums over the tile (rows TW apart)
  std::vector<double> Sw, Sq; // the window sums of the tile (likewise)
  std::vector<double> Roots;  // and their WindowRoots, where Shared
  bool Shared = false;
  std::vector<float> RowScores; // one row of a variant merged row by row
  std::vector<uint8_t> RowMap;
  std::vector<double> A, B, C; // one row of a masked variant's sums
  std::vector<int64_t> Acc;    // the direct sums of one row
  std::vector<char> Written;   // per output: a variant merged into this tile already
  // per output: where its tile goes (the outputs at the tile's corner, or for a TileGroup the
  // buffers below)
  struct TSlotTarget {
    uint8_t* Map = nullptr;
    ptrdiff_t MapStride = 0;
    float* Scores = nullptr;
    ptrdiff_t ScoreStride = 0;
    int32_t* Variants = nullptr;
    ptrdiff_t VariantStride = 0;
  };
  std::vector<TSlotTarget> Targets;
  std::vector<std::vector<float>> TileScores; // per TileGroup output: its tile of best scores
  std::vector<std::vector<int32_t>> TileVariants;
};

void MaskedRowScalar(const TMaskedConst& Norm, const double* A, const double* B, const double* C,
                     int Count, uint8_t* Map, float* Scores) {
  const TMaskedConst c = Norm;
  for (int i = 0; i < Count; ++i) {
    const double a = A[i];
    const double m = std::nearbyint(a * c.InvN);
    const double sww = B[i] - 2.0 * m * a + c.N * m * m;
    const double dw = a - c.N * m;
    const double sxy = C[i] - m * c.Dt;
    const double r = ExactScore(c.N, sxy, sww, c.Dt, dw, c.DenP);
    Map[i] = c.Lut[static_cast<int>(std::nearbyint(r * 127.5 + 127.5))];
    if (Scores)
      Scores[i] = static_cast<float>(r);
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Four positions at a time, the scalar operations lane by lane (square root and division are
// correctly rounded in both, and nothing is fused): the same bytes and scores.
__attribute__((target("avx2"))) void MaskedRowAvx2(const TMaskedConst& Norm, const double* A,
                                                   const double* B, const double* C, int Count,
                                                   uint8_t* Map, float* Scores) {
  const TMaskedConst c = Norm;
  const __m256d n = _mm256_set1_pd(c.N), invN = _mm256_set1_pd(c.InvN);
  const __m256d dt = _mm256_set1_pd(c.Dt), denP = _mm256_set1_pd(c.DenP);
  const __m256d two = _mm256_set1_pd(2.0), zero = _mm256_setzero_pd();
  const __m256d one = _mm256_set1_pd(1.0), minusOne = _mm256_set1_pd(-1.0);
  const __m256d half = _mm256_set1_pd(127.5);
  const bool patternVaries = c.DenP > 0.0;
  int i = 0;
  for (; i + 4 <= Count && patternVaries; i += 4) {
    const __m256d a = _mm256_loadu_pd(A + i);
    const __m256d m =
        _mm256_round_pd(_mm256_mul_pd(a, invN), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // sww = B - 2 m a + N m m, dw = a - N m, sxy = C - m Dt (as the scalar code groups them)
    __m256d sww = _mm256_sub_pd(_mm256_loadu_pd(B + i), _mm256_mul_pd(_mm256_mul_pd(two, m), a));
    sww = _mm256_add_pd(sww, _mm256_mul_pd(_mm256_mul_pd(n, m), m));
    const __m256d dw = _mm256_sub_pd(a, _mm256_mul_pd(n, m));
    const __m256d sxy = _mm256_sub_pd(_mm256_loadu_pd(C + i), _mm256_mul_pd(m, dt));
    // ExactScore
    const __m256d cww = _mm256_sub_pd(_mm256_mul_pd(n, sww), _mm256_mul_pd(dw, dw));
    const __m256d varied = _mm256_cmp_pd(cww, zero, _CMP_GT_OQ);
    __m256d r = _mm256_div_pd(_mm256_sub_pd(_mm256_mul_pd(n, sxy), _mm256_mul_pd(dt, dw)),
                              _mm256_sqrt_pd(_mm256_mul_pd(denP, cww)));
    r = _mm256_max_pd(_mm256_min_pd(r, one), minusOne);
    r = _mm256_and_pd(r, varied);
    const __m256d level = _mm256_round_pd(_mm256_add_pd(_mm256_mul_pd(r, half), half),
                                          _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    alignas(32) double levels[4];
    _mm256_store_pd(levels, level);
    for (int j = 0; j < 4; ++j)
      Map[i + j] = c.Lut[static_cast<int>(levels[j])];
    if (Scores)
      _mm_storeu_ps(Scores + i, _mm256_cvtpd_ps(r));
  }
  MaskedRowScalar(Norm, A + i, B + i, C + i, Count - i, Map + i, Scores ? Scores + i : nullptr);
}
#endif

// Sum M w, Sum M w^2 and Sum M (t - mt) w of a row of positions into A, B, C.
void MaskedRow(const TMaskedConst& Norm, const double* A, const double* B, const double* C,
               int Count, uint8_t* Map, float* Scores) {
#if defined(__x86_64__) || defined(__i386__)
  if (ActiveSimdLevel() >= TSimdLevel::Avx2) {
    MaskedRowAvx2(Norm, A, B, C, Count, Map, Scores);
    return;
  }
#endif
  MaskedRowScalar(Norm, A, B, C, Count, Map, Scores);
}

// A masked variant's tile by sums over its used pixels, read straight from the main image.
void MaskedDirect(const TNgcImage& Main, const TVariantWork& V, TSetWorker& W, const TTileRect& T,
                  const TTileTarget& Target) {
  const int tw = T.W;
  W.Acc.assign(static_cast<size_t>(3) * tw, 0);
  W.A.resize(static_cast<size_t>(tw));
  W.B.resize(static_cast<size_t>(tw));
  W.C.resize(static_cast<size_t>(tw));
  int64_t* a = W.Acc.data();
  int64_t* b = a + tw;
  int64_t* c = b + tw;
  for (int r = 0; r < T.H; ++r) {
    std::fill(W.Acc.begin(), W.Acc.end(), 0);
    for (const TUsed& u : V.Used) {
      const uint8_t* src = Row(Main, T.Y0 + r + u.Y) + T.X0 + u.X;
      const int64_t t = u.T;
      for (int x = 0; x < tw; ++x) {
        const int64_t w = src[x];
        a[x] += w;
        b[x] += w * w;
        c[x] += t * w;
      }
    }
    for (int x = 0; x < tw; ++x) {
      W.A[static_cast<size_t>(x)] = static_cast<double>(a[x]);
      W.B[static_cast<size_t>(x)] = static_cast<double>(b[x]);
      W.C[static_cast<size_t>(x)] = static_cast<double>(c[x]);
    }
    MaskedRow(V.Norm, W.A.data(), W.B.data(), W.C.data(), tw,
              Target.Map + static_cast<ptrdiff_t>(r) * Target.MapStride,
              Target.Scores ? Target.Scores + static_cast<ptrdiff_t>(r) * Target.ScoreStride
                            : nullptr);
  }
}

// A flat variant's tile: level 128, score 0.
void FlatTile(const TVariantWork& V, const uint8_t* Lut, const TTileRect& T,
              const TTileTarget& Target) {
  (void)V;
  for (int r = 0; r < T.H; ++r) {
    std::memset(Target.Map + static_cast<ptrdiff_t>(r) * Target.MapStride, Lut[128],
                static_cast<size_t>(T.W));
    if (Target.Scores)
      std::fill_n(Target.Scores + static_cast<ptrdiff_t>(r) * Target.ScoreStride, T.W, 0.0f);
  }
}

class TSetCalculation {
public:
  TSetCalculation(const TNgcImage& Main, const TGroup& Group, const uint8_t* Lut,
                  const std::vector<TNgcPatternOutput>& Outputs,
                  std::vector<std::unique_ptr<TWorker>>& Workers, const TNgcSetOptions& Options)
      : FMain(Main), FG(Group), FLut(Lut), FOutputs(Outputs), FScoreTiles(Options.ScoreTiles) {
    // Each worker's buffers of this engine stay with the pooled worker for the next calculation:
    // allocated afresh, their pages would be faulted in (and cleared) by every calculation.
    FWorkers.resize(Workers.size());
    for (size_t i = 0; i < Workers.size(); ++i) {
      TWorker& base = *Workers[i];
      if (!base.EngineBuffers)
        base.EngineBuffers = std::make_shared<TSetWorker>();
      FWorkers[i] = static_cast<TSetWorker*>(base.EngineBuffers.get());
      FWorkers[i]->Base = &base;
    }
  }

  void Tile(int Worker, int Index) {
    TSetWorker& w = *FWorkers[static_cast<size_t>(Worker)];
    const TTileRect t = TileOf(Index);
    w.Written.assign(FOutputs.size(), 0);
    const size_t area = static_cast<size_t>(t.W) * t.H;
    w.Map.resize(area);
    w.Scores.resize(area);
    SetTargets(w, t);
    ComputeVariants(w, t);
    // the tiles of the TileGroups are final
    for (size_t slot = 0; slot < FOutputs.size(); ++slot)
      if (FOutputs[slot].TileGroup >= 0 && FG.SlotVariants[slot] > 0)
        FScoreTiles(static_cast<int>(slot), {t.X0, t.Y0, t.W, t.H, w.TileScores[slot].data(), t.W},
                    w.TileVariants[slot].data());
  }

  TTileRect TileOf(int Index) const {
    const int band = Index / FG.TilesAcross, col = Index % FG.TilesAcross;
    TTileRect t;
    t.X0 = col * FG.TW;
    t.Y0 = band * FG.TH;
    t.W = std::min(FG.TW, FG.X1 - t.X0);
    t.H = std::min(FG.TH, FG.Y1 - t.Y0);
    return t;
  }

private:
  // Where each output's part of tile T goes.
  void SetTargets(TSetWorker& W, const TTileRect& T) {
    W.Targets.resize(FOutputs.size());
    W.TileScores.resize(FOutputs.size());
    W.TileVariants.resize(FOutputs.size());
    for (size_t slot = 0; slot < FOutputs.size(); ++slot) {
      const TNgcPatternOutput& out = FOutputs[slot];
      TSetWorker::TSlotTarget& target = W.Targets[slot];
      target = {};
      if (FG.SlotVariants[slot] == 0)
        continue;
      if (out.Map.Bits) {
        target.Map = out.Map.Bits + static_cast<ptrdiff_t>(T.Y0) * out.Map.Stride + T.X0;
        target.MapStride = out.Map.Stride;
      }
      if (out.TileGroup >= 0) {
        const size_t area = static_cast<size_t>(T.W) * T.H;
        W.TileScores[slot].resize(area);
        W.TileVariants[slot].resize(area);
        target.Scores = W.TileScores[slot].data();
        target.ScoreStride = T.W;
        target.Variants = W.TileVariants[slot].data();
        target.VariantStride = T.W;
        continue;
      }
      if (out.Scores.Bits) {
        target.Scores = out.Scores.Bits + static_cast<ptrdiff_t>(T.Y0) * out.Scores.Stride + T.X0;
        target.ScoreStride = out.Scores.Stride;
      }
      if (out.Variants.Bits) {
        target.Variants =
            out.Variants.Bits + static_cast<ptrdiff_t>(T.Y0) * out.Variants.Stride + T.X0;
        target.VariantStride = out.Variants.Stride;
      }
    }
  }

  // Every variant of the group over tile t, into the outputs' targets.
  void ComputeVariants(TSetWorker& w, const TTileRect& t) {
    if (FG.Path == TPath::Fft)
      FftTile(w, t);
    else
      for (const TVariantWork& v : FG.Variants)
        Variant(w, v, t, [&](const TTileTarget& Target, bool) {
          if (v.Flat)
            FlatTile(v, FLut, t, Target);
          else if (v.Masked)
            MaskedDirect(FMain, v, w, t, Target);
          else
            ProcessDirect(v.Calc, *w.Base, t, Target);
        });
  }

  // Computes variant V's tile through Compute(target), into the pattern's outputs straight away
  // when it is the pattern's only variant, else into the worker's buffers, merged after.
  // Compute(Target, NeedMap): NeedMap tells whether the map bytes are wanted (without them
  // Target.Map still points to room for them).
  template <typename TCompute>
  void Variant(TSetWorker& W, const TVariantWork& V, const TTileRect& T, TCompute&& Compute) {
    const TSetWorker::TSlotTarget& out = W.Targets[static_cast<size_t>(V.Slot)];
    const bool needMap = out.Map != nullptr;
    TTileTarget local{W.Map.data(), T.W, W.Scores.data(), T.W};
    if (FG.SlotVariants[static_cast<size_t>(V.Slot)] == 1) {
      TTileTarget direct = local;
      direct.Scores = out.Scores;
      direct.ScoreStride = out.ScoreStride;
      if (out.Map) {
        direct.Map = out.Map;
        direct.MapStride = out.MapStride;
      }
      Compute(direct, needMap);
      if (out.Variants)
        for (int r = 0; r < T.H; ++r)
          std::fill_n(out.Variants + static_cast<ptrdiff_t>(r) * out.VariantStride, T.W, V.Index);
      return;
    }
    Compute(local, needMap);
    Merge(W, V, T);
  }

  // The variant's tile in the worker's buffers into its pattern's outputs where it scores
  // better than the variants merged before it (among equal scores the one merged first: the
  // group's order, unmasked variants first, then the masked ones by mask, each in the set's
  // order).
  void Merge(TSetWorker& W, const TVariantWork& V, const TTileRect& T) {
    const bool first = !W.Written[static_cast<size_t>(V.Slot)];
    W.Written[static_cast<size_t>(V.Slot)] = 1;
    for (int r = 0; r < T.H; ++r)
      MergeRow(W, V, T, r, W.Scores.data() + static_cast<ptrdiff_t>(r) * T.W,
               W.Map.data() + static_cast<ptrdiff_t>(r) * T.W, first);
  }

  // Row R of the variant's tile (scores S, map bytes M) into its outputs; First: no variant
  // merged there before.
  void MergeRow(const TSetWorker& W, const TVariantWork& V, const TTileRect& T, int R,
                const float* __restrict S, const uint8_t* __restrict M, bool First) const {
    const TSetWorker::TSlotTarget& out = W.Targets[static_cast<size_t>(V.Slot)];
    const int32_t index = V.Index;
    float* __restrict bestS = out.Scores + static_cast<ptrdiff_t>(R) * out.ScoreStride;
    int32_t* __restrict bestV =
        out.Variants ? out.Variants + static_cast<ptrdiff_t>(R) * out.VariantStride : nullptr;
    uint8_t* __restrict bestM =
        out.Map ? out.Map + static_cast<ptrdiff_t>(R) * out.MapStride : nullptr;
    if (First) {
      std::memcpy(bestS, S, sizeof(float) * static_cast<size_t>(T.W));
      if (bestV)
        std::fill_n(bestV, T.W, index);
      if (bestM)
        std::memcpy(bestM, M, static_cast<size_t>(T.W));
      return;
    }
    MergeBest(bestS, bestV, bestM, S, M, index, T.W);
  }

  void EnsureStored(TSetWorker& W, const TFftPlans& P) {
    const size_t bins = static_cast<size_t>(P.Hx) * P.ColStride;
    if (W.StoredSize == bins)
      return;
    W.StoredSize = 0;
    W.Stored = MakePageBuffer<fftw_complex>(bins);
    W.Stored2 = FG.AnyMasked ? MakePageBuffer<fftw_complex>(bins) : TFftwArray<fftw_complex>();
    W.StoredSize = bins;
  }

  // The region of the tile (Ny x Nx from the tile's corner, zeros outside the image) into the
  // worker's region buffer.
  void Fill(TSetWorker& W, const TTileRect& T) {
    TCalc shape;
    shape.Main = FMain;
    W.Base->Region.resize(static_cast<size_t>(FG.Ny) * FG.Nx);
    FillRegion(shape, T.X0, T.Y0, FG.Ny, FG.Nx, FG.Nx, W.Base->Region.data());
  }

  void FftTile(TSetWorker& W, const TTileRect& T) {
    const TFftPlans& p = *FG.Plans;
    TWorker& base = *W.Base;
    EnsureFftBuffers(base, p);
    if (!W.Stored || (FG.AnyMasked && !W.Stored2))
      W.StoredSize = 0;
    EnsureStored(W, p);
    Fill(W, T);
    const int nx = FG.Nx;
    const uint8_t* region = base.Region.data();
    double* chunk = base.Chunk.get();
    fftw_complex* spectrum = base.Spectrum.get();
    FftForwardRows(
        p,
        [region, nx](int R0, double* Rows) {
          BytesToCentered(region + static_cast<size_t>(R0) * nx, Rows,
                          static_cast<size_t>(FftRowChunk) * nx);
        },
        chunk, spectrum);
    FftForwardColumns(p, spectrum, base.Columns.get(), W.Stored.get());
    if (FG.AnyMasked) {
      FftForwardRows(
          p,
          [region, nx](int R0, double* Rows) {
            const uint8_t* src = region + static_cast<size_t>(R0) * nx;
            for (size_t i = 0; i < static_cast<size_t>(FftRowChunk) * nx; ++i) {
              const double x = static_cast<double>(src[i]) - 128.0;
              Rows[i] = x * x - 8192.0;
            }
          },
          chunk, spectrum);
      FftForwardColumns(p, spectrum, base.Columns.get(), W.Stored2.get());
    }
    const int rows = std::min(FG.Ny, (T.H + FftRowChunk - 1) / FftRowChunk * FftRowChunk);
    W.Shared = false;
    if (FG.AnyUnmasked) {
      TileWindowSums(W, T);
      SharedRoots(W, T);
    }
    int maskGroup = -1;
    bool maskSumsGood = false;
    for (const TVariantWork& v : FG.Variants) {
      if (v.Flat) {
        Variant(W, v, T, [&](const TTileTarget& Target, bool) { FlatTile(v, FLut, T, Target); });
        continue;
      }
      if (!v.Masked) {
        if (FG.SlotVariants[static_cast<size_t>(v.Slot)] > 1) {
          MergedUnmaskedFft(W, v, T, rows);
          continue;
        }
        Variant(W, v, T, [&](const TTileTarget& Target, bool NeedMap) {
          UnmaskedFft(W, v, T, rows, Target, NeedMap);
        });
        continue;
      }
      if (v.MaskGroup != maskGroup) {
        maskGroup = v.MaskGroup;
        maskSumsGood = MaskSums(W, v, T, rows);
      }
      Variant(W, v, T, [&](const TTileTarget& Target, bool) {
        if (!maskSumsGood || !MaskedFft(W, v, T, rows, Target))
          MaskedDirect(FMain, v, W, T, Target);
      });
    }
  }

  // The inverse rows of the spectrum chunk by chunk, rounded to integers; Worst receives the
  // largest rounding residual.
  struct TChunkRows {
    const TFftPlans& P;
    fftw_complex* Spectrum;
    double* Chunk;
    int TH, TW, Loaded = -1;
    double Worst = 0;
    const double* Row(int R) {
      const int r0 = R - R % FftRowChunk;
      if (r0 != Loaded) {
        FftInverseRows(P, Spectrum, r0, Chunk);
        for (int i = r0; i < std::min(TH, r0 + FftRowChunk); ++i)
          Worst = std::max(Worst, RoundToIntegers(Chunk + static_cast<size_t>(i - r0) * P.Nx, TW));
        Loaded = r0;
      }
      return Chunk + static_cast<size_t>(R - r0) * P.Nx;
    }
  };

  // The window sums of every position of the tile (rows TW apart), shared by the unmasked
  // variants: running column sums over the region, as the one-pattern engine forms them.
  void TileWindowSums(TSetWorker& W, const TTileRect& T) {
    TWorker& base = *W.Base;
    const int pw = FG.PW, ph = FG.PH, cols = T.W + pw - 1;
    const size_t area = static_cast<size_t>(T.H) * T.W;
    W.Sw.resize(area);
    W.Sq.resize(area);
    const uint8_t* region = base.Region.data();
    const ptrdiff_t stride = FG.Nx;
    if (ph <= MaxByteProductsInt32) {
      base.ColS.assign(static_cast<size_t>(cols), 0);
      base.ColQ32.assign(static_cast<size_t>(cols), 0);
      for (int j = 0; j < ph; ++j)
        UpdateColumns(base.ColS.data(), base.ColQ32.data(), region + j * stride, nullptr, cols);
      for (int r = 0; r < T.H; ++r) {
        WindowSums(base.ColS.data(), base.ColQ32.data(), pw, T.W,
                   W.Sw.data() + static_cast<size_t>(r) * T.W,
                   W.Sq.data() + static_cast<size_t>(r) * T.W);
        if (r + 1 < T.H)
          UpdateColumns(base.ColS.data(), base.ColQ32.data(), region + (r + ph) * stride,
                        region + r * stride, cols);
      }
      return;
    }
    // columns of more squares than 32 bits hold
    std::vector<int64_t> colS(static_cast<size_t>(cols), 0), colQ(static_cast<size_t>(cols), 0);
    for (int j = 0; j < ph; ++j)
      for (int x = 0; x < cols; ++x) {
        const int64_t v = region[j * stride + x];
        colS[static_cast<size_t>(x)] += v;
        colQ[static_cast<size_t>(x)] += v * v;
      }
    for (int r = 0; r < T.H; ++r) {
      int64_t sw = 0, sq = 0;
      for (int x = 0; x < pw; ++x) {
        sw += colS[static_cast<size_t>(x)];
        sq += colQ[static_cast<size_t>(x)];
      }
      double* rowS = W.Sw.data() + static_cast<size_t>(r) * T.W;
      double* rowQ = W.Sq.data() + static_cast<size_t>(r) * T.W;
      for (int x = 0; x < T.W; ++x) {
        if (x > 0) {
          sw += colS[static_cast<size_t>(x + pw - 1)] - colS[static_cast<size_t>(x - 1)];
          sq += colQ[static_cast<size_t>(x + pw - 1)] - colQ[static_cast<size_t>(x - 1)];
        }
        rowS[x] = static_cast<double>(sw);
        rowQ[x] = static_cast<double>(sq);
      }
      if (r + 1 < T.H)
        for (int x = 0; x < cols; ++x) {
          const int64_t add = region[(r + ph) * stride + x], sub = region[r * stride + x];
          colS[static_cast<size_t>(x)] += add - sub;
          colQ[static_cast<size_t>(x)] += add * add - sub * sub;
        }
    }
  }

  // Where several unmasked variants score the tile's windows, the windows' factor of their scores
  // once for all of them (see WindowRoots).
  void SharedRoots(TSetWorker& W, const TTileRect& T) {
    const TVariantWork* first = nullptr;
    int count = 0;
    for (const TVariantWork& v : FG.Variants)
      if (!v.Masked && !v.Flat && count++ == 0)
        first = &v;
    if (count < 2 || !SharedRootsUsable())
      return;
    W.Roots.resize(static_cast<size_t>(T.H) * T.W);
    for (int r = 0; r < T.H; ++r) {
      const size_t at = static_cast<size_t>(r) * T.W;
      WindowRoots(first->Calc.NormFft, W.Sw.data() + at, W.Sq.data() + at, T.W,
                  W.Roots.data() + at);
    }
    W.Shared = true;
  }

  // The scores of row R of the tile for variant V, from the cross terms K.
  void Scores(TSetWorker& W, const TNormConst& Norm, const TTileRect& T, int R, const double* K,
              float* Out) {
    const size_t at = static_cast<size_t>(R) * T.W;
    if (W.Shared)
      ScoreRowShared(Norm, W.Sw.data() + at, W.Sq.data() + at, W.Roots.data() + at, K, T.W, Out);
    else
      ScoreRow(Norm, W.Sw.data() + at, W.Sq.data() + at, K, T.W, Out);
  }

  void UnmaskedFft(TSetWorker& W, const TVariantWork& V, const TTileRect& T, int Rows,
                   const TTileTarget& Target, bool NeedMap) {
    const TFftPlans& p = *FG.Plans;
    TWorker& base = *W.Base;
    FftCorrelateStored(p, W.Stored.get(), base.Columns.get(), V.Spectrum, Rows,
                       base.Spectrum.get());
    TChunkRows k{p, base.Spectrum.get(), base.Chunk.get(), T.H, T.W};
    const TNormConst& norm = V.Calc.NormFft;
    for (int r = 0; r < T.H; ++r) {
      const double* kr = k.Row(r);
      const double* sw = W.Sw.data() + static_cast<size_t>(r) * T.W;
      const double* sq = W.Sq.data() + static_cast<size_t>(r) * T.W;
      uint8_t* map = NeedMap ? Target.Map + static_cast<ptrdiff_t>(r) * Target.MapStride : nullptr;
      float* scores =
          Target.Scores ? Target.Scores + static_cast<ptrdiff_t>(r) * Target.ScoreStride : nullptr;
      if (map && scores)
        NormalizeScoreRow(norm, sw, sq, kr, T.W, map, scores);
      else if (map)
        NormalizeRow(norm, sw, sq, kr, T.W, map);
      else if (scores)
        Scores(W, norm, T, r, kr, scores);
    }
    if (!(k.Worst <= FftMaxResidual)) {
      ProcessDirect(V.Calc, base, T, Target);
      Fill(W, T); // the direct path used the region buffer
    }
  }

  // UnmaskedFft for a variant merged with others: each row merged as soon as it is made, while it
  // is in the cache (a chunk's rows only once its rounding residual has passed the check).
  void MergedUnmaskedFft(TSetWorker& W, const TVariantWork& V, const TTileRect& T, int Rows) {
    const TFftPlans& p = *FG.Plans;
    TWorker& base = *W.Base;
    const bool first = !W.Written[static_cast<size_t>(V.Slot)];
    const bool needMap = W.Targets[static_cast<size_t>(V.Slot)].Map != nullptr;
    FftCorrelateStored(p, W.Stored.get(), base.Columns.get(), V.Spectrum, Rows,
                       base.Spectrum.get());
    TChunkRows k{p, base.Spectrum.get(), base.Chunk.get(), T.H, T.W};
    W.RowScores.resize(static_cast<size_t>(T.W));
    W.RowMap.resize(static_cast<size_t>(T.W));
    const TNormConst& norm = V.Calc.NormFft;
    for (int r = 0; r < T.H; ++r) {
      const double* kr = k.Row(r);
      if (!(k.Worst <= FftMaxResidual)) {
        // the bound failed for this tile: the direct path's tile, merged whole (the rows merged
        // already come again unchanged)
        W.Written[static_cast<size_t>(V.Slot)] = !first;
        ProcessDirect(V.Calc, base, T, TTileTarget{W.Map.data(), T.W, W.Scores.data(), T.W});
        Fill(W, T);
        Merge(W, V, T);
        return;
      }
      const double* sw = W.Sw.data() + static_cast<size_t>(r) * T.W;
      const double* sq = W.Sq.data() + static_cast<size_t>(r) * T.W;
      if (needMap)
        NormalizeScoreRow(norm, sw, sq, kr, T.W, W.RowMap.data(), W.RowScores.data());
      else
        Scores(W, norm, T, r, kr, W.RowScores.data());
      MergeRow(W, V, T, r, W.RowScores.data(), W.RowMap.data(), first);
    }
    W.Written[static_cast<size_t>(V.Slot)] = 1;
  }

  // Sum M (w - 128) and Sum M ((w - 128)^2 - 8192) of the tile into K1 and K2; false when a
  // rounding residual fails the check.
  bool MaskSums(TSetWorker& W, const TVariantWork& V, const TTileRect& T, int Rows) {
    const TFftPlans& p = *FG.Plans;
    TWorker& base = *W.Base;
    const size_t area = static_cast<size_t>(T.H) * T.W;
    W.K1.resize(area);
    W.K2.resize(area);
    double worst = 0;
    for (int which = 0; which < 2; ++which) {
      FftCorrelateStored(p, which == 0 ? W.Stored.get() : W.Stored2.get(), base.Columns.get(),
                         V.MaskSpectrum, Rows, base.Spectrum.get());
      TChunkRows k{p, base.Spectrum.get(), base.Chunk.get(), T.H, T.W};
      double* out = which == 0 ? W.K1.data() : W.K2.data();
      for (int r = 0; r < T.H; ++r)
        std::memcpy(out + static_cast<size_t>(r) * T.W, k.Row(r), sizeof(double) * T.W);
      worst = std::max(worst, k.Worst);
    }
    return worst <= FftMaxResidual;
  }

  bool MaskedFft(TSetWorker& W, const TVariantWork& V, const TTileRect& T, int Rows,
                 const TTileTarget& Target) {
    const TFftPlans& p = *FG.Plans;
    TWorker& base = *W.Base;
    FftCorrelateStored(p, W.Stored.get(), base.Columns.get(), V.Spectrum, Rows,
                       base.Spectrum.get());
    TChunkRows k{p, base.Spectrum.get(), base.Chunk.get(), T.H, T.W};
    W.A.resize(static_cast<size_t>(T.W));
    W.B.resize(static_cast<size_t>(T.W));
    W.C.resize(static_cast<size_t>(T.W));
    const double n = V.Norm.N, dt128 = 128.0 * V.Norm.Dt;
    for (int r = 0; r < T.H; ++r) {
      const double* k3 = k.Row(r);
      const double* k1 = W.K1.data() + static_cast<size_t>(r) * T.W;
      const double* k2 = W.K2.data() + static_cast<size_t>(r) * T.W;
      for (int x = 0; x < T.W; ++x) {
        // w = x + 128: Sum M w = K1 + 128 n, Sum M w^2 = K2 + 8192 n + 256 K1 + 16384 n
        W.A[static_cast<size_t>(x)] = k1[x] + 128.0 * n;
        W.B[static_cast<size_t>(x)] = k2[x] + 256.0 * k1[x] + 24576.0 * n;
        W.C[static_cast<size_t>(x)] = k3[x] + dt128;
      }
      MaskedRow(V.Norm, W.A.data(), W.B.data(), W.C.data(), T.W,
                Target.Map + static_cast<ptrdiff_t>(r) * Target.MapStride,
                Target.Scores ? Target.Scores + static_cast<ptrdiff_t>(r) * Target.ScoreStride
                              : nullptr);
    }
    return k.Worst <= FftMaxResidual;
  }

  const TNgcImage& FMain;
  const TGroup& FG;
  const uint8_t* FLut;
  const std::vector<TNgcPatternOutput>& FOutputs;
  const std::function<void(int, const TNgcScoreTile&, const int32_t*)>& FScoreTiles;
  std::vector<TSetWorker*> FWorkers;
};

// ---------------------------------------------------------------------------------------------
// Window by window (TNgcEngine::Reference)

void MaskedReference(const TNgcImage& Main, const TVariantWork& V, int X1, int Y1,
                     const TTileTarget& Target) {
  std::vector<double> a(1), b(1), c(1);
  for (int y = 0; y < Y1; ++y)
    for (int x = 0; x < X1; ++x) {
      int64_t sa = 0, sb = 0, sc = 0;
      for (const TUsed& u : V.Used) {
        const int64_t w = Row(Main, y + u.Y)[x + u.X];
        sa += w;
        sb += w * w;
        sc += u.T * w;
      }
      a[0] = static_cast<double>(sa);
      b[0] = static_cast<double>(sb);
      c[0] = static_cast<double>(sc);
      MaskedRow(V.Norm, a.data(), b.data(), c.data(), 1,
                Target.Map + static_cast<ptrdiff_t>(y) * Target.MapStride + x,
                Target.Scores ? Target.Scores + static_cast<ptrdiff_t>(y) * Target.ScoreStride + x
                              : nullptr);
    }
}

void CheckOutputs(const TNgcImage& Main, const TNgcPatternSet& Set,
                  const std::vector<TNgcPatternOutput>& Outputs, const TNgcSetOptions& Options) {
  Assert(static_cast<int>(Outputs.size()) == Set.PatternCount(),
         QStringLiteral("One output per pattern is needed"));
  std::vector<int> variants(Outputs.size(), 0);
  for (const RNgcVariant& v : Set.Variants())
    ++variants[static_cast<size_t>(v.Pattern)];
  for (int p = 0; p < Set.PatternCount(); ++p) {
    const TNgcPatternOutput& out = Outputs[static_cast<size_t>(p)];
    const int w = std::max(0, Main.Width - Set.PatternWidth(p) + 1);
    const int h = std::max(0, Main.Height - Set.PatternHeight(p) + 1);
    const int rw = h > 0 ? w : 0, rh = w > 0 ? h : 0;
    if (out.Map.Bits)
      Assert(out.Map.Width == Main.Width && out.Map.Height == Main.Height &&
                 std::abs(out.Map.Stride) >= out.Map.Width,
             QStringLiteral("The map must have the size of the main image"));
    if (out.Scores.Bits)
      Assert(out.Scores.Width == rw && out.Scores.Height == rh &&
                 std::abs(out.Scores.Stride) >= out.Scores.Width,
             QStringLiteral("The scores must have the size of the position range"));
    if (out.Variants.Bits)
      Assert(out.Variants.Width == rw && out.Variants.Height == rh &&
                 std::abs(out.Variants.Stride) >= out.Variants.Width,
             QStringLiteral("The variant indexes must have the size of the position range"));
    if (variants[static_cast<size_t>(p)] > 1 && (out.Map.Bits || out.Variants.Bits))
      Assert(out.Scores.Bits != nullptr || out.TileGroup >= 0,
             QStringLiteral("A pattern of several variants needs its scores"));
    if (out.TileGroup >= 0) {
      Assert(!out.Scores.Bits && !out.Variants.Bits && static_cast<bool>(Options.ScoreTiles) &&
                 Options.Engine != TNgcEngine::Reference,
             QStringLiteral("Scores go tile by tile or into a map, not both"));
      for (int q = 0; q < p; ++q) {
        const TNgcPatternOutput& other = Outputs[static_cast<size_t>(q)];
        if (other.TileGroup != out.TileGroup)
          continue;
        Assert(Set.PatternWidth(q) == Set.PatternWidth(p) &&
                   Set.PatternHeight(q) == Set.PatternHeight(p) && other.Map.Bits == out.Map.Bits,
               QStringLiteral("Patterns that share their scores must have one size and share every "
                              "output, the variant indexes included"));
        break;
      }
    }
    // patterns that share their outputs share all of them, and have one size
    for (int q = 0; q < p && out.Scores.Bits; ++q) {
      const TNgcPatternOutput& other = Outputs[static_cast<size_t>(q)];
      if (other.Scores.Bits != out.Scores.Bits)
        continue;
      Assert(Set.PatternWidth(q) == Set.PatternWidth(p) &&
                 Set.PatternHeight(q) == Set.PatternHeight(p) && other.Map.Bits == out.Map.Bits &&
                 other.Variants.Bits == out.Variants.Bits && out.Variants.Bits != nullptr,
             QStringLiteral("Patterns that share their scores must have one size and share every "
                            "output, the variant indexes included"));
      break;
    }
  }
}

// The set's calculation of one group, window by window: each variant over the whole range into
// buffers of its own, merged as the tiles merge.
void ReferenceGroup(const TNgcImage& Main, const TGroup& G, const uint8_t* Lut,
                    const std::vector<TNgcPatternOutput>& Outputs, const TNgcSetOptions& Options) {
  std::vector<uint8_t> map(static_cast<size_t>(Main.Width) * Main.Height);
  std::vector<float> scores(static_cast<size_t>(G.X1) * G.Y1);
  std::vector<char> written(Outputs.size(), 0);
  for (const TVariantWork& v : G.Variants) {
    CheckNgcCancel(Options.Cancel);
    const TTileTarget target{map.data(), Main.Width, scores.data(), G.X1};
    if (v.Flat) {
      FlatTile(v, Lut, {0, 0, G.X1, G.Y1}, target);
    } else if (v.Masked) {
      MaskedReference(Main, v, G.X1, G.Y1, target);
    } else {
      TNgcOptions options;
      options.Engine = TNgcEngine::Reference;
      options.Cancel = Options.Cancel;
      options.Scores = TNgcScores{scores.data(), G.X1, G.Y1, G.X1};
      ComputeReferenceMap(Main, v.Calc.Pattern, Lut,
                          {map.data(), Main.Width, Main.Height, Main.Width}, options);
    }
    const TNgcPatternOutput& out = Outputs[static_cast<size_t>(v.Slot)];
    const bool first = !written[static_cast<size_t>(v.Slot)];
    written[static_cast<size_t>(v.Slot)] = 1;
    const bool only = G.SlotVariants[static_cast<size_t>(v.Slot)] == 1;
    for (int y = 0; y < G.Y1; ++y)
      for (int x = 0; x < G.X1; ++x) {
        const float s = scores[static_cast<size_t>(y) * G.X1 + x];
        float* bestS = out.Scores.Bits
                           ? out.Scores.Bits + static_cast<ptrdiff_t>(y) * out.Scores.Stride + x
                           : nullptr;
        int32_t* bestV = out.Variants.Bits ? out.Variants.Bits +
                                                 static_cast<ptrdiff_t>(y) * out.Variants.Stride + x
                                           : nullptr;
        if (!(only || first || s > *bestS))
          continue;
        if (bestS)
          *bestS = s;
        if (bestV)
          *bestV = v.Index;
        if (out.Map.Bits)
          out.Map.Bits[static_cast<ptrdiff_t>(y) * out.Map.Stride + x] =
              map[static_cast<size_t>(y) * Main.Width + x];
      }
  }
}

} // namespace

void ComputeNgcSetMaps(const TNgcImage& Main, const TNgcPatternSet& Set, const uint8_t Lut[256],
                       const std::vector<TNgcPatternOutput>& Outputs,
                       const TNgcSetOptions& Options) {
  CheckImage(Main);
  Assert(Lut != nullptr, QStringLiteral("No palette lookup"));
  CheckOutputs(Main, Set, Outputs, Options);
  std::vector<TGroup> groups = MakeGroups(Main, Set, Lut, Outputs, Options);
  const int total = static_cast<int>(groups.size()) * Main.Height;
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    TGroup& g = groups[gi];
    CheckNgcCancel(Options.Cancel);
    const int done = static_cast<int>(gi) * Main.Height;
    if (Options.Engine == TNgcEngine::Reference) {
      ReferenceGroup(Main, g, Lut, Outputs, Options);
      continue;
    }
    std::vector<std::unique_ptr<TWorker>> workers = TakeWorkers(g.Threads);
    struct TGiveBack {
      std::vector<std::unique_ptr<TWorker>>& W;
      ~TGiveBack() { ReturnWorkers(W); }
    } giveBack{workers};
    if (g.Path == TPath::Fft)
      PrepareSpectra(g, Set, workers);
    TSetCalculation calc(Main, g, Lut, Outputs, workers, Options);
    TNgcOptions options;
    options.Cancel = Options.Cancel;
    options.ProgressIntervalMs = Options.ProgressIntervalMs;
    if (Options.Progress)
      options.Progress = [&](int Rows) { Options.Progress(done + Rows, total); };
    const int tiles = g.TilesAcross * g.Bands;
    TTileScheduler(
        tiles, std::min(g.Threads, static_cast<int>(workers.size())),
        [&calc](int Worker, int Tile) { calc.Tile(Worker, Tile); },
        [&g, tiles, &Main](int Boundary) {
          if (Boundary >= tiles)
            return Main.Height;
          return Boundary / g.TilesAcross * g.TH;
        })
        .Run(options);
  }
  if (Options.Progress)
    Options.Progress(total, total);
}

bool PlanNgcSet(const TNgcImage& Main, const TNgcPatternSet& Set, const TNgcSetOptions& Options) {
  CheckImage(Main);
  if (Options.Engine == TNgcEngine::Reference || Options.Engine == TNgcEngine::Direct)
    return false;
  std::vector<TNgcPatternOutput> outputs(static_cast<size_t>(Set.PatternCount()));
  float dummy = 0;
  for (TNgcPatternOutput& o : outputs)
    o.Scores.Bits = &dummy; // asks for every pattern; nothing is written
  std::vector<uint8_t> lut(256);
  bool any = false, all = true;
  for (const TGroup& g : MakeGroups(Main, Set, lut.data(), outputs, Options))
    if (g.Path == TPath::Fft) {
      any = true;
      all = FftPlans(g.Ny, g.Nx, true).Measured && all;
    }
  return any && all;
}

std::string DescribeNgcSetEngine(const TNgcImage& Main, const TNgcPatternSet& Set,
                                 const TNgcSetOptions& Options) {
  std::vector<TNgcPatternOutput> outputs(static_cast<size_t>(Set.PatternCount()));
  float dummy = 0;
  for (TNgcPatternOutput& o : outputs)
    o.Scores.Bits = &dummy; // asks for every pattern; nothing is written
  std::vector<uint8_t> lut(256);
  std::string text;
  for (TGroup& g : MakeGroups(Main, Set, lut.data(), outputs, Options)) {
    int forward = 0, inverse = 0;
    TransformCounts(g, forward, inverse);
    char line[256];
    if (Options.Engine == TNgcEngine::Reference)
      std::snprintf(line, sizeof line, "%dx%d: reference, %zu variants\n", g.PW, g.PH,
                    g.Variants.size());
    else if (g.Path == TPath::Fft)
      std::snprintf(line, sizeof line,
                    "%dx%d: fft %dx%d (tiles of %dx%d positions, %d tiles, %d threads), %zu "
                    "variants, %d masks, %d + %d transforms per tile\n",
                    g.PW, g.PH, g.Nx, g.Ny, g.TW, g.TH, g.TilesAcross * g.Bands, g.Threads,
                    g.Variants.size(), static_cast<int>(g.MaskGroups.size()), forward, inverse);
    else
      std::snprintf(line, sizeof line,
                    "%dx%d: direct %s (tiles of %dx%d positions, %d tiles, %d threads), %zu "
                    "variants\n",
                    g.PW, g.PH, SimdLevelName(DirectKernelLevel()), g.TW, g.TH,
                    g.TilesAcross * g.Bands, g.Threads, g.Variants.size());
    text += line;
  }
  return text;
}
