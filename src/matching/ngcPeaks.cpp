#include "ngcPeaks.h"

#include "Errors.h"
#include "ngcFastInternal.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>
#include <unordered_map>

#if defined(__x86_64__) || defined(__i386__)
#define NGC_PEAKS_X86 1
#include <immintrin.h>
#endif

TNgcScoreMap::TNgcScoreMap(int Width, int Height) {
  Assert(Width >= 0 && Height >= 0, QStringLiteral("Negative score map size"));
  if (Width == 0 || Height == 0)
    return;
  FValues =
      MakePageBuffer<float>(static_cast<std::size_t>(Width) * static_cast<std::size_t>(Height));
  FWidth = Width;
  FHeight = Height;
}

TNgcScores TNgcScoreMap::Target() {
  return TNgcScores{FValues.get(), FWidth, FHeight, FWidth};
}

void CheckPeakOptions(const RNgcPeakOptions& Options) {
  Assert(Options.MinScore >= -1.0 && Options.MinScore <= 1.0,
         QStringLiteral("The minimum score must lie in -1..1"));
  Assert(Options.MaxOverlap >= 0.0 && Options.MaxOverlap <= 1.0,
         QStringLiteral("The maximum overlap must lie in 0..1"));
  Assert(Options.MaxCount >= 0, QStringLiteral("The number of matches cannot be negative"));
}

double BoxOverlap(int X1, int Y1, int W1, int H1, int X2, int Y2, int W2, int H2) {
  const int64_t ix = std::max<int64_t>(0, int64_t(std::min(X1 + W1, X2 + W2)) - std::max(X1, X2));
  const int64_t iy = std::max<int64_t>(0, int64_t(std::min(Y1 + H1, Y2 + H2)) - std::max(Y1, Y2));
  const int64_t inter = ix * iy;
  const int64_t a1 = int64_t(W1) * H1, a2 = int64_t(W2) * H2;
  if (inter > 0 && (inter == a1 || inter == a2))
    return 1.0; // one box inside the other
  const int64_t uni = a1 + a2 - inter;
  return uni > 0 ? static_cast<double>(inter) / static_cast<double>(uni) : 0.0;
}

namespace {

// The least float at or above Min: a float passes Min exactly when its value does.
float LeastFloat(double Min) {
  float least = static_cast<float>(Min);
  if (static_cast<double>(least) < Min)
    least = std::nextafter(least, 2.0f);
  return least;
}

int64_t PositionKey(int X, int Y) {
  return (static_cast<int64_t>(Y) << 32) | static_cast<uint32_t>(X);
}

int NextReachingScalar(const float* Row, int X, int W, float Least) {
  while (X < W && !(Row[X] >= Least))
    ++X;
  return X;
}

#ifdef NGC_PEAKS_X86
__attribute__((target("avx2"))) int NextReachingAvx2(const float* Row, int X, int W, float Least) {
  const __m256 least = _mm256_set1_ps(Least);
  for (; X + 8 <= W; X += 8) {
    const int mask = _mm256_movemask_ps(_mm256_cmp_ps(_mm256_loadu_ps(Row + X), least, _CMP_GE_OQ));
    if (mask != 0)
      return X + __builtin_ctz(static_cast<unsigned>(mask));
  }
  return NextReachingScalar(Row, X, W, Least);
}
#endif

// The first position from X on in a row of W scores that reaches Least, or W: nearly every
// position fails there, eight at a time where the processor allows (Vector, which the caller
// asks once per scan: VectorScan()).
bool VectorScan() {
#ifdef NGC_PEAKS_X86
  return ngcfast::ActiveSimdLevel() >= ngcfast::TSimdLevel::Avx2;
#else
  return false;
#endif
}

int NextReaching(bool Vector, const float* Row, int X, int W, float Least) {
#ifdef NGC_PEAKS_X86
  if (Vector)
    return NextReachingAvx2(Row, X, W, Least);
#else
  (void)Vector;
#endif
  return NextReachingScalar(Row, X, W, Least);
}

// Whether (X, Y) scores at least Min and at least each neighbour; Equal tells whether a
// neighbour scores the same.
bool IsLocalMax(const TNgcScoreMap& S, int X, int Y, double Min, bool& Equal) {
  const float v = S.At(X, Y);
  Equal = false;
  if (!(static_cast<double>(v) >= Min))
    return false;
  const int x0 = std::max(0, X - 1), x1 = std::min(S.Width() - 1, X + 1);
  const int y0 = std::max(0, Y - 1), y1 = std::min(S.Height() - 1, Y + 1);
  for (int y = y0; y <= y1; ++y) {
    const float* row = S.Row(y);
    for (int x = x0; x <= x1; ++x) {
      if (row[x] > v)
        return false;
      if (row[x] == v && (x != X || y != Y))
        Equal = true;
    }
  }
  return true;
}

// Marks the plateau of the local maximum (X, Y): the local maxima of its score connected to it
// through neighbours (Seen, one bit per position, made on the first plateau).
void MarkPlateau(const TNgcScoreMap& S, int X, int Y, double Min, std::vector<bool>& Seen) {
  if (Seen.empty())
    Seen.assign(static_cast<std::size_t>(S.Width()) * S.Height(), false);
  const float v = S.At(X, Y);
  const auto index = [&](int x, int y) { return static_cast<std::size_t>(y) * S.Width() + x; };
  std::vector<std::pair<int, int>> stack{{X, Y}};
  Seen[index(X, Y)] = true;
  while (!stack.empty()) {
    const auto [x, y] = stack.back();
    stack.pop_back();
    for (int ny = std::max(0, y - 1); ny <= std::min(S.Height() - 1, y + 1); ++ny)
      for (int nx = std::max(0, x - 1); nx <= std::min(S.Width() - 1, x + 1); ++nx) {
        bool equal = false;
        if (Seen[index(nx, ny)] || S.At(nx, ny) != v || !IsLocalMax(S, nx, ny, Min, equal))
          continue;
        Seen[index(nx, ny)] = true;
        stack.emplace_back(nx, ny);
      }
  }
}

} // namespace

std::vector<RNgcMatch> FindNgcPeaks(const TNgcScoreMap& Scores, int BoxW, int BoxH,
                                    const RNgcPeakOptions& Options) {
  CheckPeakOptions(Options);
  Assert(BoxW > 0 && BoxH > 0, QStringLiteral("A box needs a size"));
  if (Options.MaxCount == 0 || Scores.Empty())
    return {};
  return SuppressNgcPeaks(ListNgcPeaks(Scores, Options.MinScore), {{BoxW, BoxH}}, Options);
}

std::vector<RNgcMatch> ListNgcPeaks(const TNgcScoreMap& Scores, double MinScore) {
  std::vector<RNgcMatch> peaks;
  if (Scores.Empty())
    return peaks;
  // The scores as stored (floats) against the minimum as given.
  const double min = MinScore;
  const int w = Scores.Width(), h = Scores.Height();
  std::vector<bool> seen; // plateaus met so far
  const float least = LeastFloat(min);
  const bool vector = VectorScan();
  for (int y = 0; y < h; ++y) {
    const float* row = Scores.Row(y);
    for (int x = NextReaching(vector, row, 0, w, least); x < w;
         x = NextReaching(vector, row, x + 1, w, least)) {
      if ((x > 0 && row[x - 1] > row[x]) || (x + 1 < w && row[x + 1] > row[x]))
        continue;
      bool equal = false;
      if (!IsLocalMax(Scores, x, y, min, equal))
        continue;
      if (equal) {
        if (!seen.empty() && seen[static_cast<std::size_t>(y) * w + x])
          continue; // a later member of a plateau listed already
        MarkPlateau(Scores, x, y, min, seen);
      }
      RNgcMatch m;
      m.Score = row[x];
      m.X = m.SubX = x;
      m.Y = m.SubY = y;
      m.Edge = x == 0 || y == 0 || x == w - 1 || y == h - 1;
      peaks.push_back(m);
    }
  }
  // Best first; equal scores keep the row-major order they were found in.
  std::stable_sort(peaks.begin(), peaks.end(),
                   [](const RNgcMatch& A, const RNgcMatch& B) { return A.Score > B.Score; });
  return peaks;
}

TNgcPeakCollector::TNgcPeakCollector(int Width, int Height, double MinScore)
    : FWidth(Width), FHeight(Height), FLeast(LeastFloat(MinScore)),
      // candidates take some 13 times a float each: at most as much as the map would
      FLimit(static_cast<size_t>(int64_t(Width) * Height / 16) + 1024) {}

void TNgcPeakCollector::Add(const TNgcScoreTile& T, const int32_t* Variants) {
  if (T.Width <= 0 || T.Height <= 0)
    return;
  const int w = T.Width, h = T.Height;
  const auto row = [&](int Y) { return T.Scores + static_cast<ptrdiff_t>(Y) * T.Stride; };
  TEdges edges;
  edges.X = T.X;
  edges.Y = T.Y;
  edges.W = w;
  edges.H = h;
  edges.Top.assign(row(0), row(0) + w);
  edges.Bottom.assign(row(h - 1), row(h - 1) + w);
  edges.Left.resize(static_cast<size_t>(h));
  edges.Right.resize(static_cast<size_t>(h));
  for (int y = 0; y < h; ++y) {
    edges.Left[static_cast<size_t>(y)] = row(y)[0];
    edges.Right[static_cast<size_t>(y)] = row(y)[w - 1];
  }
  // As ListNgcPeaks, with the neighbours this tile has.
  std::vector<TCandidate> found;
  const float least = FLeast;
  const bool vector = VectorScan();
  for (int y = 0; y < h; ++y) {
    const float* r = row(y);
    for (int x = NextReaching(vector, r, 0, w, least); x < w;
         x = NextReaching(vector, r, x + 1, w, least)) {
      if ((x > 0 && r[x - 1] > r[x]) || (x + 1 < w && r[x + 1] > r[x]))
        continue;
      TCandidate c;
      c.X = T.X + x;
      c.Y = T.Y + y;
      c.Score = r[x];
      if (Variants)
        c.Variant = Variants[static_cast<ptrdiff_t>(y) * T.Stride + x];
      bool beaten = false;
      for (int j = 0; j < 3 && !beaten; ++j) {
        const int ny = y + j - 1;
        if (ny < 0 || ny >= h)
          continue;
        const float* nr = row(ny);
        for (int i = 0; i < 3; ++i) {
          const int nx = x + i - 1;
          if (nx < 0 || nx >= w)
            continue;
          const float v = nr[nx];
          if (v > c.Score) {
            beaten = true;
            break;
          }
          if (v == c.Score && (i != 1 || j != 1))
            c.Equal = true;
          c.Around[3 * j + i] = v;
          c.Known = static_cast<uint16_t>(c.Known | (1u << (3 * j + i)));
        }
      }
      if (beaten)
        continue;
      c.Outside = (x == 0 && T.X > 0) || (y == 0 && T.Y > 0) || (x == w - 1 && T.X + w < FWidth) ||
                  (y == h - 1 && T.Y + h < FHeight);
      found.push_back(c);
    }
  }
  std::lock_guard<std::mutex> guard(FLock);
  FTiles.push_back(std::move(edges));
  FCovered += int64_t(w) * h;
  if (FOverflow)
    return;
  if (FCandidates.size() + found.size() > FLimit) {
    FOverflow = true;
    std::vector<TCandidate>().swap(FCandidates);
    return;
  }
  FCandidates.insert(FCandidates.end(), found.begin(), found.end());
}

// The score at (X, Y), which lies on the edge of its tile; false when no tile holds it there.
// Bands: the index of the first tile of each band in FTiles (sorted by rows, then columns).
bool TNgcPeakCollector::ScoreAt(const std::vector<size_t>& Bands, int X, int Y,
                                float& Score) const {
  const auto band = std::upper_bound(Bands.begin(), Bands.end(), Y,
                                     [&](int V, size_t First) { return V < FTiles[First].Y; });
  if (band == Bands.begin())
    return false;
  const size_t first = *std::prev(band);
  const size_t last = band == Bands.end() ? FTiles.size() : *band;
  const auto tile = std::upper_bound(FTiles.begin() + static_cast<ptrdiff_t>(first),
                                     FTiles.begin() + static_cast<ptrdiff_t>(last), X,
                                     [](int V, const TEdges& E) { return V < E.X; });
  if (tile == FTiles.begin() + static_cast<ptrdiff_t>(first))
    return false;
  const TEdges& e = *std::prev(tile);
  if (X >= e.X + e.W || Y >= e.Y + e.H)
    return false;
  if (Y == e.Y)
    Score = e.Top[static_cast<size_t>(X - e.X)];
  else if (Y == e.Y + e.H - 1)
    Score = e.Bottom[static_cast<size_t>(X - e.X)];
  else if (X == e.X)
    Score = e.Left[static_cast<size_t>(Y - e.Y)];
  else if (X == e.X + e.W - 1)
    Score = e.Right[static_cast<size_t>(Y - e.Y)];
  else
    return false;
  return true;
}

bool TNgcPeakCollector::Finish(std::vector<RNgcMatch>& Peaks) {
  Peaks.clear();
  FListed.clear();
  if (FOverflow || FCovered != int64_t(FWidth) * FHeight)
    return false;
  // The tiles in bands: rows of tiles of one top row and height, side by side from column 0 to
  // the last, one band below the other.
  std::sort(FTiles.begin(), FTiles.end(),
            [](const TEdges& A, const TEdges& B) { return A.Y != B.Y ? A.Y < B.Y : A.X < B.X; });
  std::vector<size_t> bands;
  for (size_t i = 0; i < FTiles.size(); ++i) {
    const TEdges& t = FTiles[i];
    if (i == 0 || t.Y != FTiles[i - 1].Y) {
      const int top = i == 0 ? 0 : FTiles[bands.back()].Y + FTiles[bands.back()].H;
      if (t.Y != top || t.X != 0)
        return false;
      bands.push_back(i);
    } else if (t.X != FTiles[i - 1].X + FTiles[i - 1].W || t.H != FTiles[i - 1].H) {
      return false;
    }
    const bool bandEnds = i + 1 == FTiles.size() || FTiles[i + 1].Y != t.Y;
    if (bandEnds && t.X + t.W != FWidth)
      return false;
  }
  std::vector<size_t> kept;
  for (size_t k = 0; k < FCandidates.size(); ++k) {
    TCandidate& c = FCandidates[k];
    bool beaten = false;
    for (int j = 0; j < 3 && c.Outside && !beaten; ++j)
      for (int i = 0; i < 3; ++i) {
        const int x = c.X + i - 1, y = c.Y + j - 1;
        if (x < 0 || y < 0 || x >= FWidth || y >= FHeight || (c.Known >> (3 * j + i)) & 1u)
          continue;
        float v = 0;
        if (!ScoreAt(bands, x, y, v))
          return false;
        if (v > c.Score) {
          beaten = true;
          break;
        }
        if (v == c.Score)
          c.Equal = true;
        c.Around[3 * j + i] = v;
        c.Known = static_cast<uint16_t>(c.Known | (1u << (3 * j + i)));
      }
    if (!beaten)
      kept.push_back(k);
  }
  // Plateaus: neighbouring peaks of equal score count once, at the first in row-major order (as
  // ListNgcPeaks marks them), whichever tiles they spread over.
  std::unordered_map<int64_t, size_t> level; // peaks with an equal neighbour: key to kept index
  for (size_t i = 0; i < kept.size(); ++i)
    if (FCandidates[kept[i]].Equal)
      level.emplace(PositionKey(FCandidates[kept[i]].X, FCandidates[kept[i]].Y), i);
  if (!level.empty()) {
    std::vector<size_t> parent(kept.size());
    for (size_t i = 0; i < parent.size(); ++i)
      parent[i] = i;
    const auto root = [&](size_t I) {
      while (parent[I] != I)
        I = parent[I] = parent[parent[I]];
      return I;
    };
    // the root of each plateau is its first member in row-major order
    const auto before = [&](size_t A, size_t B) {
      const TCandidate &a = FCandidates[kept[A]], &b = FCandidates[kept[B]];
      return a.Y != b.Y ? a.Y < b.Y : a.X < b.X;
    };
    for (const auto& [key, i] : level) {
      const TCandidate& c = FCandidates[kept[i]];
      for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
          const auto other = level.find(PositionKey(c.X + dx, c.Y + dy));
          if ((dx == 0 && dy == 0) || other == level.end() ||
              FCandidates[kept[other->second]].Score != c.Score)
            continue;
          const size_t a = root(i), b = root(other->second);
          if (a != b) {
            if (before(a, b))
              parent[b] = a;
            else
              parent[a] = b;
          }
        }
    }
    std::vector<size_t> first;
    for (size_t i = 0; i < kept.size(); ++i)
      if (root(i) == i)
        first.push_back(kept[i]);
    kept.swap(first);
  }
  // best first, equal scores in row-major order
  std::sort(kept.begin(), kept.end(), [&](size_t A, size_t B) {
    const TCandidate &a = FCandidates[A], &b = FCandidates[B];
    if (a.Score != b.Score)
      return a.Score > b.Score;
    return a.Y != b.Y ? a.Y < b.Y : a.X < b.X;
  });
  for (size_t k : kept) {
    const TCandidate& c = FCandidates[k];
    RNgcMatch m;
    m.Score = c.Score;
    m.Variant = c.Variant;
    m.X = c.X;
    m.SubX = c.X;
    m.Y = c.Y;
    m.SubY = c.Y;
    m.Edge = c.X == 0 || c.Y == 0 || c.X == FWidth - 1 || c.Y == FHeight - 1;
    Peaks.push_back(m);
    FListed.emplace(PositionKey(c.X, c.Y), k);
  }
  return true;
}

const float* TNgcPeakCollector::Around(int X, int Y) const {
  const auto found = FListed.find(PositionKey(X, Y));
  if (found == FListed.end())
    return nullptr;
  const TCandidate& c = FCandidates[found->second];
  return c.Known == 0x1FF ? c.Around : nullptr;
}

std::vector<RNgcMatch> SuppressNgcPeaks(const std::vector<RNgcMatch>& Peaks,
                                        const std::vector<RNgcBoxSize>& Boxes,
                                        const RNgcPeakOptions& Options) {
  CheckPeakOptions(Options);
  Assert(!Boxes.empty(), QStringLiteral("A box needs a size"));
  int cellW = 0, cellH = 0;
  for (const RNgcBoxSize& b : Boxes) {
    Assert(b.W > 0 && b.H > 0, QStringLiteral("A box needs a size"));
    cellW = std::max(cellW, b.W);
    cellH = std::max(cellH, b.H);
  }
  const auto box = [&](const RNgcMatch& M) {
    return Boxes.size() == 1 ? Boxes[0] : Boxes.at(static_cast<std::size_t>(M.Pattern));
  };
  // Boxes overlap only when their corners lie less than the larger box apart: each kept box is
  // filed under the cell of a grid of the largest box's size that its corner falls in, and a
  // candidate is compared with the kept boxes of its own cell and the eight around it.
  std::vector<RNgcMatch> kept;
  if (Options.MaxCount == 0)
    return kept;
  std::unordered_map<int64_t, std::vector<std::size_t>> cells;
  const auto cellKey = [](int64_t Cx, int64_t Cy) { return (Cy << 32) ^ (Cx & 0xFFFFFFFF); };
  for (const RNgcMatch& p : Peaks) {
    const int64_t cx = p.X / cellW, cy = p.Y / cellH;
    const RNgcBoxSize pb = box(p);
    bool dropped = false;
    for (int64_t dy = -1; dy <= 1 && !dropped; ++dy)
      for (int64_t dx = -1; dx <= 1 && !dropped; ++dx) {
        const auto cell = cells.find(cellKey(cx + dx, cy + dy));
        if (cell == cells.end())
          continue;
        for (const std::size_t k : cell->second) {
          const RNgcBoxSize kb = box(kept[k]);
          if (BoxOverlap(p.X, p.Y, pb.W, pb.H, kept[k].X, kept[k].Y, kb.W, kb.H) >
              Options.MaxOverlap) {
            dropped = true;
            break;
          }
        }
      }
    if (dropped)
      continue;
    cells[cellKey(cx, cy)].push_back(kept.size());
    kept.push_back(p);
    if (static_cast<int>(kept.size()) >= Options.MaxCount)
      break;
  }
  return kept;
}

// ---- Sub-pixel positions

namespace {

// Keys' cubic convolution kernel (a = -1/2): the bicubic interpolation of image tools.
double Cubic(double T) {
  T = std::fabs(T);
  if (T < 1.0)
    return (1.5 * T - 2.5) * T * T + 1.0;
  if (T < 2.0)
    return ((-0.5 * T + 2.5) * T - 4.0) * T + 2.0;
  return 0.0;
}

// The vertex of the quadratic surface fitted by least squares to a 3 x 3 grid of values
// V[j][i] (offsets i - 1, j - 1), as an offset from the middle; false when the surface has no
// maximum there.
bool QuadraticPeak(const double V[3][3], double& Dx, double& Dy) {
  double s = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) {
      const double v = V[j][i], x = i - 1, y = j - 1;
      s += v;
      sx += x * v;
      sy += y * v;
      sxx += x * x * v;
      syy += y * y * v;
      sxy += x * y * v;
    }
  // f = a + b x + c y + d x^2 + e x y + g y^2; on the 3 x 3 grid the normal equations separate:
  // b = sx / 6, c = sy / 6, e = sxy / 4, d = (sxx - 2 s / 3) / 2 and g = (syy - 2 s / 3) / 2
  // (the sums of x^2, x^4 and x^2 y^2 over the grid being 6, 6 and 4).
  const double b = sx / 6, c = sy / 6, e = sxy / 4;
  const double d = (sxx - 2 * s / 3) / 2, g = (syy - 2 * s / 3) / 2;
  const double det = 4 * d * g - e * e;
  if (!(d < 0 && det > 0))
    return false;
  Dx = (e * c - 2 * g * b) / det;
  Dy = (e * b - 2 * d * c) / det;
  return std::isfinite(Dx) && std::isfinite(Dy);
}

// The vertex of the parabola through three values at -1, 0, 1 (0 when it opens upward).
double ParabolaPeak(double Minus, double Middle, double Plus) {
  const double curve = Minus - 2 * Middle + Plus;
  return curve < 0 ? std::clamp(0.5 * (Minus - Plus) / curve, -0.5, 0.5) : 0.0;
}

// The refinement's two inner loops, with four lanes and fused multiply-adds where the processor
// has them (the sums then come in another order: the last bits differ, nothing more).
struct TWindowSums {
  double Sw = 0, Sww = 0, Spw = 0;
};

bool FusedVectors() {
#ifdef NGC_PEAKS_X86
  static const bool fma = __builtin_cpu_supports("fma");
  return fma && ngcfast::ActiveSimdLevel() >= ngcfast::TSimdLevel::Avx2;
#else
  return false;
#endif
}

// Dst[c] = sum of K[a] Src[c + a], a = 0..3, for c < Count.
void InterpolateAcross(const uint8_t* Src, int Count, const double K[4], double* Dst) {
  for (int c = 0; c < Count; ++c)
    Dst[c] = K[0] * Src[c] + K[1] * Src[c + 1] + K[2] * Src[c + 2] + K[3] * Src[c + 3];
}

// Window values w = sum of K[b] R[b][c] (times M[c] with a mask) into Sums: w, w^2 and P[c] w.
void SumDown(const double* const R[4], const double* P, const double* M, int Count,
             const double K[4], TWindowSums& Sums) {
  for (int c = 0; c < Count; ++c) {
    double w = K[0] * R[0][c] + K[1] * R[1][c] + K[2] * R[2][c] + K[3] * R[3][c];
    if (M)
      w *= M[c];
    Sums.Sw += w;
    Sums.Sww += w * w;
    Sums.Spw += P[c] * w;
  }
}

#ifdef NGC_PEAKS_X86
__attribute__((target("avx2,fma"))) __m256d BytesToDoubles(const uint8_t* Src) {
  int32_t four;
  std::memcpy(&four, Src, 4);
  return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(four)));
}

__attribute__((target("avx2,fma"))) void InterpolateAcrossAvx2(const uint8_t* Src, int Count,
                                                               const double K[4], double* Dst) {
  const __m256d k0 = _mm256_set1_pd(K[0]), k1 = _mm256_set1_pd(K[1]);
  const __m256d k2 = _mm256_set1_pd(K[2]), k3 = _mm256_set1_pd(K[3]);
  int c = 0;
  for (; c + 4 <= Count; c += 4) {
    __m256d v = _mm256_mul_pd(k0, BytesToDoubles(Src + c));
    v = _mm256_fmadd_pd(k1, BytesToDoubles(Src + c + 1), v);
    v = _mm256_fmadd_pd(k2, BytesToDoubles(Src + c + 2), v);
    v = _mm256_fmadd_pd(k3, BytesToDoubles(Src + c + 3), v);
    _mm256_storeu_pd(Dst + c, v);
  }
  InterpolateAcross(Src + c, Count - c, K, Dst + c);
}

__attribute__((target("avx2,fma"))) double Total(__m256d V) {
  const __m128d pair = _mm_add_pd(_mm256_castpd256_pd128(V), _mm256_extractf128_pd(V, 1));
  return _mm_cvtsd_f64(_mm_add_sd(pair, _mm_unpackhi_pd(pair, pair)));
}

__attribute__((target("avx2,fma"))) void SumDownAvx2(const double* const R[4], const double* P,
                                                     const double* M, int Count, const double K[4],
                                                     TWindowSums& Sums) {
  const __m256d k0 = _mm256_set1_pd(K[0]), k1 = _mm256_set1_pd(K[1]);
  const __m256d k2 = _mm256_set1_pd(K[2]), k3 = _mm256_set1_pd(K[3]);
  __m256d sw = _mm256_setzero_pd(), sww = sw, spw = sw;
  int c = 0;
  for (; c + 4 <= Count; c += 4) {
    __m256d w = _mm256_mul_pd(k0, _mm256_loadu_pd(R[0] + c));
    w = _mm256_fmadd_pd(k1, _mm256_loadu_pd(R[1] + c), w);
    w = _mm256_fmadd_pd(k2, _mm256_loadu_pd(R[2] + c), w);
    w = _mm256_fmadd_pd(k3, _mm256_loadu_pd(R[3] + c), w);
    if (M)
      w = _mm256_mul_pd(w, _mm256_loadu_pd(M + c));
    sw = _mm256_add_pd(sw, w);
    sww = _mm256_fmadd_pd(w, w, sww);
    spw = _mm256_fmadd_pd(_mm256_loadu_pd(P + c), w, spw);
  }
  Sums.Sw += Total(sw);
  Sums.Sww += Total(sww);
  Sums.Spw += Total(spw);
  const double* rest[4] = {R[0] + c, R[1] + c, R[2] + c, R[3] + c};
  SumDown(rest, P + c, M ? M + c : nullptr, Count - c, K, Sums);
}
#endif

// Scores of the pattern against the main image resampled at fractional offsets of one position.
class TFractionalScores {
public:
  // A Mask (Bits not null) leaves out the pixels where it is 0: their weight is 0.
  TFractionalScores(const TNgcImage& Main, const TNgcImage& Pattern, const TNgcImage& Mask)
      : FMain(Main) {
    FPW = Pattern.Width;
    FPH = Pattern.Height;
    FWeight.assign(static_cast<std::size_t>(FPW) * FPH, 1.0);
    if (Mask.Bits)
      for (int j = 0; j < FPH; ++j)
        for (int i = 0; i < FPW; ++i)
          FWeight[static_cast<std::size_t>(j) * FPW + i] = Mask.Bits[j * Mask.Stride + i] ? 1 : 0;
    double sum = 0;
    for (int j = 0; j < FPH; ++j)
      for (int i = 0; i < FPW; ++i) {
        sum +=
            FWeight[static_cast<std::size_t>(j) * FPW + i] * Pattern.Bits[j * Pattern.Stride + i];
        FN += FWeight[static_cast<std::size_t>(j) * FPW + i];
      }
    FCentred.resize(static_cast<std::size_t>(FPW) * FPH);
    for (int j = 0; j < FPH; ++j)
      for (int i = 0; i < FPW; ++i) {
        const std::size_t at = static_cast<std::size_t>(j) * FPW + i;
        const double v = FWeight[at] * (Pattern.Bits[j * Pattern.Stride + i] - sum / FN);
        FCentred[at] = v;
        FPatternSq += v * v;
      }
    FMasked = Mask.Bits != nullptr;
  }

  bool Flat() const { return !(FPatternSq > 0); }

  // The scores at (X + U0 + i H, Y + V0 + j H) for i, j in -1..1 into S[j + 1][i + 1].
  void Grid(int X, int Y, double U0, double V0, double H, double S[3][3]) {
    // The rows every v of the grid reads, interpolated across once per u.
    const int top = static_cast<int>(std::floor(V0 - H)) - 1;
    const int bottom = static_cast<int>(std::floor(V0 + H)) + 2 + FPH - 1;
    const int rows = bottom - top + 1;
    FAcross.resize(static_cast<std::size_t>(rows) * FPW);
    for (int i = 0; i < 3; ++i) {
      const double u = U0 + (i - 1) * H;
      const int iu = static_cast<int>(std::floor(u));
      double ku[4];
      for (int a = 0; a < 4; ++a)
        ku[a] = Cubic(a - 1 - (u - iu));
      const int x0 = X + iu - 1; // the first tap of column 0
      const bool inside = x0 >= 0 && x0 + FPW + 2 < FMain.Width;
      for (int r = 0; r < rows; ++r) {
        const uint8_t* src = Line(Y + top + r);
        double* dst = &FAcross[static_cast<std::size_t>(r) * FPW];
        if (inside) {
#ifdef NGC_PEAKS_X86
          if (FFused) {
            InterpolateAcrossAvx2(src + x0, FPW, ku, dst);
            continue;
          }
#endif
          InterpolateAcross(src + x0, FPW, ku, dst);
          continue;
        }
        for (int c = 0; c < FPW; ++c) {
          const int x = x0 + c;
          dst[c] = ku[0] * src[Column(x)] + ku[1] * src[Column(x + 1)] +
                   ku[2] * src[Column(x + 2)] + ku[3] * src[Column(x + 3)];
        }
      }
      for (int j = 0; j < 3; ++j)
        S[j][i] = ScoreDown(top, V0 + (j - 1) * H);
    }
  }

private:
  const uint8_t* Line(int Y) const {
    return FMain.Bits + std::clamp(Y, 0, FMain.Height - 1) * FMain.Stride;
  }
  int Column(int X) const {
    return std::clamp(X, 0, FMain.Width - 1);
  }

  // Interpolates FAcross (rows from Top on) down to offset V and scores the window.
  double ScoreDown(int Top, double V) {
    const int iv = static_cast<int>(std::floor(V));
    double kv[4];
    for (int b = 0; b < 4; ++b)
      kv[b] = Cubic(b - 1 - (V - iv));
    TWindowSums sums;
    for (int j = 0; j < FPH; ++j) {
      const double* r0 = &FAcross[static_cast<std::size_t>(j + iv - 1 - Top) * FPW];
      const double* const rows[4] = {r0, r0 + FPW, r0 + 2 * FPW, r0 + 3 * FPW};
      const double* p = &FCentred[static_cast<std::size_t>(j) * FPW];
      const double* m = FMasked ? &FWeight[static_cast<std::size_t>(j) * FPW] : nullptr;
#ifdef NGC_PEAKS_X86
      if (FFused) {
        SumDownAvx2(rows, p, m, FPW, kv, sums);
        continue;
      }
#endif
      SumDown(rows, p, m, FPW, kv, sums);
    }
    const double sw = sums.Sw, sww = sums.Sww, spw = sums.Spw;
    const double cww = sww - sw * sw / FN;
    return cww > 0 ? spw / std::sqrt(FPatternSq * cww) : 0.0;
  }

  const TNgcImage& FMain;
  int FPW = 0, FPH = 0;
  std::vector<double> FCentred, FWeight;
  double FPatternSq = 0, FN = 0;
  bool FMasked = false;
  bool FFused = FusedVectors();
  std::vector<double> FAcross;
};

// The steps of the fractional grids, coarse to fine.
constexpr double RefineSteps[] = {0.5, 0.125, 0.03125};

} // namespace

namespace {

// Scores (or Collector) give the whole-pixel scores around each match; computed when neither is
// given.
void RefineRange(const TNgcImage& Main, const TNgcImage& Pattern, const TNgcImage& Mask,
                 const TNgcScoreMap* Scores, const TNgcPeakCollector* Collector, RNgcMatch* First,
                 RNgcMatch* Last) {
  TFractionalScores fractional(Main, Pattern, Mask);
  for (RNgcMatch* at = First; at != Last; ++at) {
    RNgcMatch& m = *at;
    m.SubX = m.X;
    m.SubY = m.Y;
    if (m.Edge || fractional.Flat())
      continue;
    double grid[3][3];
    const float* around = Collector ? Collector->Around(m.X, m.Y) : nullptr;
    if (Scores) {
      for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i)
          grid[j][i] = Scores->At(m.X + i - 1, m.Y + j - 1);
    } else if (around) {
      for (int j = 0; j < 3; ++j)
        for (int i = 0; i < 3; ++i)
          grid[j][i] = around[3 * j + i];
    } else {
      fractional.Grid(m.X, m.Y, 0, 0, 1,
                      grid); // whole pixels: the cubic kernel takes them as they are
    }
    double u = 0, v = 0;
    if (QuadraticPeak(grid, u, v)) {
      u = std::clamp(u, -0.5, 0.5);
      v = std::clamp(v, -0.5, 0.5);
    } else {
      u = ParabolaPeak(grid[1][0], grid[1][1], grid[1][2]);
      v = ParabolaPeak(grid[0][1], grid[1][1], grid[2][1]);
    }
    for (const double step : RefineSteps) {
      fractional.Grid(m.X, m.Y, u, v, step, grid);
      double du = 0, dv = 0;
      if (!QuadraticPeak(grid, du, dv))
        continue;
      u = std::clamp(u + std::clamp(du, -1.0, 1.0) * step, -1.0, 1.0);
      v = std::clamp(v + std::clamp(dv, -1.0, 1.0) * step, -1.0, 1.0);
    }
    m.SubX = m.X + u;
    m.SubY = m.Y + v;
  }
}

// Below this many pattern pixels to refine in all (some 5 ms of work), one thread does it.
constexpr double RefineThreadPixels = 4e5;

} // namespace

namespace {

void RefineAll(const TNgcImage& Main, const TNgcImage& Pattern, const TNgcScoreMap* Scores,
               const TNgcPeakCollector* Collector, std::vector<RNgcMatch>& Matches,
               const TNgcImage& Mask) {
  if (Matches.empty())
    return;
  // Matches are refined independently: large jobs share them out among the engine's threads.
  const double pixels = static_cast<double>(Pattern.Width) * Pattern.Height * Matches.size();
  const int threads = pixels < RefineThreadPixels
                          ? 1
                          : std::clamp(NgcDefaultThreads(), 1,
                                       static_cast<int>(std::min<std::size_t>(Matches.size(), 64)));
  RNgcMatch* first = Matches.data();
  const std::size_t count = Matches.size();
  std::vector<std::thread> workers;
  std::exception_ptr failure;
  std::mutex failureLock;
  for (int t = 1; t < threads; ++t)
    workers.emplace_back([&, t] {
      try {
        RefineRange(Main, Pattern, Mask, Scores, Collector, first + count * t / threads,
                    first + count * (t + 1) / threads);
      } catch (...) {
        std::lock_guard<std::mutex> guard(failureLock);
        failure = std::current_exception();
      }
    });
  try {
    RefineRange(Main, Pattern, Mask, Scores, Collector, first, first + count / threads);
  } catch (...) {
    std::lock_guard<std::mutex> guard(failureLock);
    failure = std::current_exception();
  }
  for (std::thread& w : workers)
    w.join();
  if (failure)
    std::rethrow_exception(failure);
}

} // namespace

void RefineNgcMatches(const TNgcImage& Main, const TNgcImage& Pattern, const TNgcScoreMap& Scores,
                      std::vector<RNgcMatch>& Matches, const TNgcImage& Mask, bool OwnScores) {
  RefineAll(Main, Pattern, OwnScores ? &Scores : nullptr, nullptr, Matches, Mask);
}

void RefineNgcMatches(const TNgcImage& Main, const TNgcImage& Pattern,
                      const TNgcPeakCollector& Scores, std::vector<RNgcMatch>& Matches,
                      const TNgcImage& Mask) {
  RefineAll(Main, Pattern, nullptr, &Scores, Matches, Mask);
}
