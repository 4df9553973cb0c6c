// The variants of a pattern set: flipped and turned copies of each pattern in its own frame, with
// their masks; the set keeps them with the masks they share.

#include "ngcPatternSet.h"

#include "Errors.h"
#include "ngcFastInternal.h"
#include "ngcFastTiles.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <unordered_map>

using namespace ngcfast;

namespace {

// cos and sin of Angle degrees, exact for multiples of 90 (the library's sin(pi) is not 0, and
// a turn by 180 degrees must move every pixel exactly).
void Turn(double Angle, double& Cos, double& Sin) {
  const double a = std::fmod(Angle, 360.0) + (Angle < 0 ? 360.0 : 0.0);
  if (a == 0.0 || a == 360.0) {
    Cos = 1;
    Sin = 0;
  } else if (a == 90.0) {
    Cos = 0;
    Sin = 1;
  } else if (a == 180.0) {
    Cos = -1;
    Sin = 0;
  } else if (a == 270.0) {
    Cos = 0;
    Sin = -1;
  } else {
    const double r = a * (3.14159265358979323846 / 180.0);
    Cos = std::cos(r);
    Sin = std::sin(r);
  }
}

// Source coordinates within this of a whole pixel are that pixel: the turn's own rounding must
// not make an exact turn interpolate.
constexpr double Snap = 1e-9;

} // namespace

RNgcVariant MakeNgcVariant(const TNgcImage& Pixels, const TNgcImage& Mask, double Angle,
                           TNgcFlip Flip) {
  const int w = Pixels.Width, h = Pixels.Height;
  RNgcVariant v;
  v.Angle = Angle;
  v.Flip = Flip;
  v.Width = w;
  v.Height = h;
  v.Pixels.assign(static_cast<size_t>(w) * h, 0);
  v.Mask.assign(static_cast<size_t>(w) * h, 0);
  // The source pixel (x, y) after the flip, and whether it is used.
  const auto source = [&](int X, int Y) {
    if (Flip == TNgcFlip::Horizontal)
      X = w - 1 - X;
    else if (Flip == TNgcFlip::Vertical)
      Y = h - 1 - Y;
    return std::pair<int, int>(X, Y);
  };
  const auto used = [&](int X, int Y) {
    const auto [sx, sy] = source(X, Y);
    return !Mask.Bits || Row(Mask, sy)[sx] != 0;
  };
  const auto value = [&](int X, int Y) {
    const auto [sx, sy] = source(X, Y);
    return Row(Pixels, sy)[sx];
  };
  double c = 1, s = 0;
  Turn(Angle, c, s);
  const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
  const bool unturned = c == 1 && s == 0; // each pixel comes from where it is, with weight 1
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (unturned) {
        if (!used(x, y))
          continue;
        const size_t at = static_cast<size_t>(y) * w + x;
        v.Pixels[at] = value(x, y);
        v.Mask[at] = 1;
        ++v.Used;
        continue;
      }
      // where (x, y) comes from: the turn backwards (counter-clockwise on the screen, y down)
      const double dx = x - cx, dy = y - cy;
      double fx = cx + dx * c - dy * s, fy = cy + dx * s + dy * c;
      if (std::fabs(fx - std::round(fx)) < Snap)
        fx = std::round(fx);
      if (std::fabs(fy - std::round(fy)) < Snap)
        fy = std::round(fy);
      if (fx < 0 || fy < 0 || fx > w - 1 || fy > h - 1)
        continue; // turned in from outside the frame
      const int nx = static_cast<int>(std::lround(fx)), ny = static_cast<int>(std::lround(fy));
      if (!used(nx, ny))
        continue;
      // bilinear among the used neighbours of non-zero weight
      const int x0 = static_cast<int>(std::floor(fx)), y0 = static_cast<int>(std::floor(fy));
      const double ax = fx - x0, ay = fy - y0;
      double sum = 0, weight = 0;
      for (int j = 0; j < 2; ++j)
        for (int i = 0; i < 2; ++i) {
          const double wgt = (i ? ax : 1 - ax) * (j ? ay : 1 - ay);
          if (wgt <= 0 || !used(x0 + i, y0 + j))
            continue;
          sum += wgt * value(x0 + i, y0 + j);
          weight += wgt;
        }
      const size_t at = static_cast<size_t>(y) * w + x;
      v.Pixels[at] = static_cast<uint8_t>(std::clamp(std::lround(sum / weight), 0L, 255L));
      v.Mask[at] = 1;
      ++v.Used;
    }
  if (v.Used == static_cast<int64_t>(w) * h)
    v.Mask.clear(); // every pixel used: no mask
  return v;
}

TNgcPatternSet::TNgcPatternSet(const std::vector<RNgcPatternPixels>& Patterns,
                               const std::vector<double>& Angles,
                               const std::vector<TNgcFlip>& Flips)
    : FPatterns(static_cast<int>(Patterns.size())), FCache(NewNgcSetCache()) {
  Assert(!Angles.empty(), QStringLiteral("No angle to turn the patterns by"));
  Assert(!Flips.empty(), QStringLiteral("No flip of the patterns"));
  for (double a : Angles)
    Assert(std::isfinite(a), QStringLiteral("An angle is not a number"));
  for (int p = 0; p < FPatterns; ++p) {
    const RNgcPatternPixels& given = Patterns[static_cast<size_t>(p)];
    const QString which = QStringLiteral("Pattern %1: ").arg(p + 1);
    CheckImage(given.Pixels);
    Assert(given.Pixels.Width > 0 && given.Pixels.Height > 0,
           which + QStringLiteral("the image is empty"));
    PatternArea(given.Pixels);
    if (given.Mask.Bits) {
      CheckImage(given.Mask);
      Assert(given.Mask.Width == given.Pixels.Width && given.Mask.Height == given.Pixels.Height,
             which + QStringLiteral("the mask is %1 x %2 pixels, the pattern %3 x %4")
                         .arg(given.Mask.Width)
                         .arg(given.Mask.Height)
                         .arg(given.Pixels.Width)
                         .arg(given.Pixels.Height));
      bool any = false;
      for (int y = 0; y < given.Mask.Height && !any; ++y)
        for (int x = 0; x < given.Mask.Width && !any; ++x)
          any = Row(given.Mask, y)[x] != 0;
      Assert(any, which + QStringLiteral("the mask uses no pixel (it is all zero)"));
    }
    FGiven.push_back(MakeNgcVariant(given.Pixels, given.Mask, 0, TNgcFlip::None));
    FGiven.back().Pattern = p;
    const size_t first = FVariants.size();
    for (TNgcFlip flip : Flips)
      for (double angle : Angles) {
        RNgcVariant v = MakeNgcVariant(given.Pixels, given.Mask, angle, flip);
        v.Pattern = p;
        const bool repeated =
            std::any_of(FVariants.begin() + static_cast<ptrdiff_t>(first), FVariants.end(),
                        [&](const RNgcVariant& Earlier) {
                          return Earlier.Pixels == v.Pixels && Earlier.Mask == v.Mask;
                        });
        if (!repeated)
          FVariants.push_back(std::move(v));
      }
  }
  // Equal masks (of equal size) share their sums and spectra.
  std::unordered_map<std::string, int> groups;
  for (RNgcVariant& v : FVariants) {
    if (!v.Masked())
      continue;
    std::string key = std::to_string(v.Width) + 'x' + std::to_string(v.Height) + ':';
    key.append(reinterpret_cast<const char*>(v.Mask.data()), v.Mask.size());
    v.MaskGroup = groups.try_emplace(std::move(key), static_cast<int>(groups.size())).first->second;
  }
}

int TNgcPatternSet::PatternWidth(int Index) const {
  return Given(Index).Width;
}

int TNgcPatternSet::PatternHeight(int Index) const {
  return Given(Index).Height;
}
