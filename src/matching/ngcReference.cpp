// The correlation as defined, one window at a time: the checks of the inputs, the rounded mean,
// the coefficient, the level of one position and the whole map computed window by window.
// It is the engine the fast one is checked against (TNgcEngine::Reference, which TCorrel's
// ceReference runs as well), and the fast engine takes its exact pieces from here wherever its
// double arithmetic lies too close to a rounding boundary. Nothing here uses the fast engine's
// running sums, tiles or kernels.

#include "Errors.h"
#include "ngcFastInternal.h"

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace ngcfast {

void CheckImage(const TNgcImage& Image) {
  Assert(Image.Width >= 0 && Image.Height >= 0, QStringLiteral("Negative image size"));
  Assert(Image.Width == 0 || Image.Height == 0 ||
             (Image.Bits != nullptr && std::abs(Image.Stride) >= Image.Width),
         QStringLiteral("Image rows are not readable"));
}

int64_t PatternArea(const TNgcImage& Pattern) {
  CheckImage(Pattern);
  Assert(Pattern.Width > 0 && Pattern.Height > 0, QStringLiteral("The input image is empty!"));
  return CheckedMul<int32_t>(Pattern.Width, Pattern.Height);
}

void RaiseFault(TFault Kind) {
  Assert(Kind != TFault::CoefficientRange,
         QStringLiteral("The correlation coefficient lies outside -1..1"));
  throw ERangeError();
}

double ExactCoefficient(double Sxy, double Spp, double Sww) {
  if (Spp == 0.0 || Sww == 0.0)
    return Sxy; // a flat pattern or window: no correlation, and Sxy is 0
  const long double root = sqrtl(static_cast<long double>(Spp) * static_cast<long double>(Sww));
  const double r = static_cast<double>(static_cast<long double>(Sxy) / root);
  // NaN passes, as the comparisons with it are false.
  if (r < -1.0 || r > 1.0)
    throw TFaultError{TFault::CoefficientRange};
  return r;
}

int ExactLevel(double Sxy, double Spp, double Sww) {
  const int level = CorrelationLevel(ExactCoefficient(Sxy, Spp, Sww));
  if (level < 0)
    throw TFaultError{TFault::ByteRange};
  return level;
}

namespace {

// The pattern's terms of the score: Sp - n mp and n Spp - (Sp - n mp)^2 (see ExactScore).
struct TScoreTerms {
  double Dp = 0, DenP = 0;
};

// The pattern made zero-mean, row after row, and its sum of squares as the definition forms it
// (32-bit products added in a double); the terms of the score with it.
std::vector<int32_t> ZeroMeanPattern(const TNgcImage& Pattern, double& Spp,
                                     TScoreTerms* Terms = nullptr) {
  const int pw = Pattern.Width, ph = Pattern.Height;
  std::vector<int32_t> values(static_cast<size_t>(pw) * ph);
  int64_t sum = 0;
  for (int j = 0; j < ph; ++j)
    for (int i = 0; i < pw; ++i)
      sum += Row(Pattern, j)[i];
  const int32_t mean = static_cast<int32_t>(NgcRoundedMean(sum, static_cast<int64_t>(pw) * ph));
  Spp = 0;
  for (int j = 0; j < ph; ++j)
    for (int i = 0; i < pw; ++i) {
      const int32_t v = Row(Pattern, j)[i] - mean;
      values[static_cast<size_t>(j) * pw + i] = v;
      Spp += static_cast<int32_t>(v * v);
    }
  if (Terms) {
    const int64_t n = static_cast<int64_t>(pw) * ph, dp = sum - n * mean;
    Terms->Dp = static_cast<double>(dp);
    Terms->DenP = static_cast<double>(static_cast<long double>(n) * Spp -
                                      static_cast<long double>(dp) * static_cast<long double>(dp));
  }
  return values;
}

// The level of one position as the definition computes it: the window (inside the main image)
// copied into Window, made zero-mean, two sums of 32-bit products in double accumulators (the
// pattern's comes with it), the 80-bit coefficient and mapping. With Score, the score of the
// position from the same sums as well.
uint8_t ReferenceLevel(const TNgcImage& Main, const TNgcImage& Pattern, int X, int Y,
                       const std::vector<int32_t>& PatternValues, double Spp,
                       std::vector<int32_t>& Window, const TScoreTerms* Terms = nullptr,
                       float* Score = nullptr) {
  const int pw = Pattern.Width, ph = Pattern.Height;
  int64_t sum = 0;
  for (int j = 0; j < ph; ++j)
    for (int i = 0; i < pw; ++i) {
      const int v = Row(Main, Y + j)[X + i];
      Window[static_cast<size_t>(j) * pw + i] = v;
      sum += v;
    }
  const int64_t n = static_cast<int64_t>(pw) * ph;
  const int32_t mean = static_cast<int32_t>(NgcRoundedMean(sum, n));
  for (auto& v : Window)
    v -= mean;
  double sxy = 0, sww = 0;
  for (size_t t = 0; t < Window.size(); ++t)
    sxy += static_cast<int32_t>(Window[t] * PatternValues[t]);
  for (size_t t = 0; t < Window.size(); ++t)
    sww += static_cast<int32_t>(Window[t] * Window[t]);
  if (Score)
    *Score = static_cast<float>(ExactScore(static_cast<double>(n), sxy, sww, Terms->Dp,
                                           static_cast<double>(sum - n * mean), Terms->DenP));
  return CorrelationToByte(NgcCoefficient(sxy, Spp, sww));
}

} // namespace

void ComputeReferenceMap(const TNgcImage& Main, const TNgcImage& Pattern, const uint8_t* Lut,
                         const TNgcOutput& Out, const TNgcOptions& Options) {
  const int endX = Main.Width - Pattern.Width + 1;
  const int endY = Main.Height - Pattern.Height + 1;
  double spp = 0;
  TScoreTerms terms;
  const std::vector<int32_t> pattern = ZeroMeanPattern(Pattern, spp, &terms);
  std::vector<int32_t> window(pattern.size());
  const TNgcScores& scores = Options.Scores;
  using TClock = std::chrono::steady_clock;
  const auto interval = std::chrono::milliseconds(Options.ProgressIntervalMs);
  auto lastProgress = TClock::now();
  for (int y = 0; y < endY; ++y) {
    CheckNgcCancel(Options.Cancel);
    uint8_t* row = Out.Bits + static_cast<ptrdiff_t>(y) * Out.Stride;
    float* scoreRow =
        scores.Bits ? scores.Bits + static_cast<ptrdiff_t>(y) * scores.Stride : nullptr;
    for (int x = 0; x < endX; ++x)
      row[x] = Lut[ReferenceLevel(Main, Pattern, x, y, pattern, spp, window, &terms,
                                  scoreRow ? scoreRow + x : nullptr)];
    // the last row is reported by the caller, with the rows below it that keep the image
    if (Options.Progress && y + 1 < endY && TClock::now() - lastProgress >= interval) {
      Options.Progress(y + 1);
      lastProgress = TClock::now();
    }
  }
}

} // namespace ngcfast

using namespace ngcfast;

int CorrelationLevel(double Value) noexcept {
  const long double level = std::nearbyint(static_cast<long double>(Value) * 127.5L + 127.5L);
  return level >= 0.0L && level <= 255.0L ? static_cast<int>(level) : -1;
}

std::uint8_t CorrelationToByte(double Value) {
  const int level = CorrelationLevel(Value);
  if (level < 0)
    throw ERangeError();
  return static_cast<std::uint8_t>(level);
}

int64_t NgcRoundedMean(int64_t Sum, int64_t Count) {
  Assert(Count > 0 && Sum >= 0);
  return ExactRoundedMean(Sum, Count);
}

double NgcCoefficient(double Sxy, double Spp, double Sww) {
  try {
    return ExactCoefficient(Sxy, Spp, Sww);
  } catch (const TFaultError& fault) {
    RaiseFault(fault.Kind);
  }
}

uint8_t NgcReferenceValue(const TNgcImage& Main, const TNgcImage& Pattern, int X, int Y) {
  CheckImage(Main);
  PatternArea(Pattern);
  Assert(X >= 0 && Y >= 0 && X <= Main.Width - Pattern.Width && Y <= Main.Height - Pattern.Height,
         QStringLiteral("Window position outside the main image"));
  double spp = 0;
  const std::vector<int32_t> pattern = ZeroMeanPattern(Pattern, spp);
  std::vector<int32_t> window(pattern.size());
  return ReferenceLevel(Main, Pattern, X, Y, pattern, spp, window);
}
