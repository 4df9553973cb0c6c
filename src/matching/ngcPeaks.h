#pragma once
// Matches as numbers: the score of every position kept as floats, its peaks above a minimum
// score listed once each (greedy suppression of overlapping boxes), and the sub-pixel position of
// each, refined from scores at fractional offsets around it.
//
// Positions are those of the correlation map: the top-left corner (X, Y) of a window wholly
// inside the main image, 0 <= X <= MW - PW, 0 <= Y <= MH - PH. The score is the one of
// TNgcScores (ngcFastCorrel.h): the correlation coefficient with exact means, -1..1, 0 for a
// flat pattern or window.

#include "PageMemory.h"
#include "ngcFastCorrel.h"

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

// The score of every position: Width x Height floats, row after row without gaps (Width =
// MW - PW + 1, Height = MH - PH + 1; 0 x 0 when the pattern does not fit). Costs one float per
// position; it is moved, not copied.
class TNgcScoreMap {
public:
  TNgcScoreMap() = default;
  // Room for Width x Height scores, all 0. Raises std::bad_alloc when it cannot be had.
  TNgcScoreMap(int Width, int Height);

  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  bool Empty() const { return FWidth == 0 || FHeight == 0; }
  float At(int X, int Y) const { return FValues.get()[Index(X, Y)]; }
  const float* Row(int Y) const { return FValues.get() + Index(0, Y); }
  const float* Data() const { return FValues.get(); }
  // Where the engine writes them (ComputeNgcMap's Options.Scores).
  TNgcScores Target();

private:
  std::size_t Index(int X, int Y) const {
    return static_cast<std::size_t>(Y) * static_cast<std::size_t>(FWidth) +
           static_cast<std::size_t>(X);
  }
  int FWidth = 0, FHeight = 0;
  TPageBuffer<float> FValues;
};

// How a variant of a pattern is flipped before it is turned (see ngcPatternSet.h).
enum class TNgcFlip { None, Horizontal, Vertical };

// One match: where a copy of a pattern lies, and how sure that is.
struct RNgcMatch {
  int Pattern = 0;  // the pattern's index in the request (a single pattern is 0)
  int Variant = 0;  // the variant's index in the pattern set (a single pattern's only one is 0)
  double Angle = 0; // the variant's turn in degrees and its flip
  TNgcFlip Flip = TNgcFlip::None;
  double Score = 0; // the score at (X, Y)
  int X = 0, Y = 0; // the top-left corner of the matching area, a position of the map
  double SubX = 0;  // the corner to a fraction of a pixel
  double SubY = 0;
  bool Edge = false; // (X, Y) lies on the edge of the position range: SubX, SubY are X, Y

  bool operator==(const RNgcMatch& Other) const = default;
};

struct RNgcPeakOptions {
  double MinScore = 0.5;    // peaks below this score are not listed (-1..1)
  double MaxOverlap = 0.25; // a box overlapping a kept one by more than this is dropped (0..1)
  int MaxCount = 10;        // at most so many matches (>= 0)
};

// Raises EAssertionFailed for options outside their ranges (or not numbers), naming the option.
void CheckPeakOptions(const RNgcPeakOptions& Options);

// The matches of a score map, best first. A peak is a position whose score is at least MinScore
// and at least that of each of its up to 8 neighbours; neighbouring peaks of equal score (a
// plateau) count once, at the first of them in row-major order. Best first (equal scores in
// row-major order), a peak is kept unless its BoxW x BoxH box overlaps a box kept before by more
// than MaxOverlap, the overlap being the intersection over the union of the two boxes (a box
// wholly inside the other counts as 1); at most MaxCount are kept. Each match has SubX = X,
// SubY = Y and its edge flag (see RefineNgcMatches for the fractions).
std::vector<RNgcMatch> FindNgcPeaks(const TNgcScoreMap& Scores, int BoxW, int BoxH,
                                    const RNgcPeakOptions& Options);

// The two steps of FindNgcPeaks. ListNgcPeaks: every peak of at least MinScore (plateaus once),
// best first, equal scores in row-major order. SuppressNgcPeaks: the peaks of any number of score
// maps, best first, each boxed with the size Boxes gives for its Pattern (every box when there
// is one), kept unless its box overlaps one kept before by more than MaxOverlap; at most
// MaxCount of them (Options.MinScore is not looked at again).
std::vector<RNgcMatch> ListNgcPeaks(const TNgcScoreMap& Scores, double MinScore);
struct RNgcBoxSize {
  int W = 0, H = 0;
};
std::vector<RNgcMatch> SuppressNgcPeaks(const std::vector<RNgcMatch>& Peaks,
                                        const std::vector<RNgcBoxSize>& Boxes,
                                        const RNgcPeakOptions& Options);

// Peaks gathered tile by tile as a calculation delivers its scores (TNgcOptions::ScoreTiles),
// without a map of every score: Finish lists what ListNgcPeaks lists on the whole map, and the
// whole-pixel scores around each peak are kept for RefineNgcMatches. It holds the edges of every
// tile and the candidates (positions at or above the minimum that no neighbour in their tile
// beats), which stay far below a float per position unless the minimum is low enough for most
// positions to pass; past a limit it keeps no more (Finish is then false).
class TNgcPeakCollector {
public:
  // For the positions of a Width x Height range; MinScore as ListNgcPeaks takes it.
  TNgcPeakCollector(int Width, int Height, double MinScore);
  // The scores of one tile, and where given the variant that scored each (as the scores, rows
  // Tile.Stride apart), which the peaks then carry (RNgcMatch::Variant). Safe to call from
  // several threads at once.
  void Add(const TNgcScoreTile& Tile, const int32_t* Variants = nullptr);
  // ListNgcPeaks' list into Peaks (plateaus once, wherever they reach); false when it cannot be
  // told without the whole map: tiles that do not cover the range once in bands, or more
  // candidates than the collector keeps.
  bool Finish(std::vector<RNgcMatch>& Peaks);
  // The whole-pixel scores around a peak Finish listed (3 x 3, row by row, the peak in the
  // middle), or null for a peak on the edge of the range or a position it did not list.
  const float* Around(int X, int Y) const;

private:
  struct TCandidate {
    int X = 0, Y = 0;
    float Score = 0;
    int32_t Variant = 0;
    bool Equal = false;   // a neighbour scores the same (the peak may be one of a plateau)
    bool Outside = false; // neighbours in other tiles are still to be compared
    uint16_t Known = 0;   // bit 3 j + i: Around[3 j + i] holds the score at (X + i - 1, Y + j - 1)
    float Around[9] = {};
  };
  struct TEdges {
    int X = 0, Y = 0, W = 0, H = 0;
    std::vector<float> Top, Bottom, Left, Right;
  };
  bool ScoreAt(const std::vector<size_t>& Bands, int X, int Y, float& Score) const;

  int FWidth, FHeight;
  float FLeast; // the least float that reaches the minimum
  size_t FLimit;
  std::mutex FLock;
  std::vector<TCandidate> FCandidates;
  std::vector<TEdges> FTiles;
  int64_t FCovered = 0;
  bool FOverflow = false;
  std::unordered_map<int64_t, size_t> FListed; // position key to index in FCandidates
};

// The overlap of two boxes as FindNgcPeaks measures it: intersection over union, 1 when one lies
// wholly inside the other, 0 for boxes that only touch.
double BoxOverlap(int X1, int Y1, int W1, int H1, int X2, int Y2, int W2, int H2);

// Sub-pixel positions of matches found on Scores of Pattern over Main: SubX and SubY of every
// match that is not on the edge. The whole-pixel scores around the peak give a first estimate (a
// quadratic surface fitted to the 3 x 3 scores); then the score is computed again at a 3 x 3 grid
// of fractional offsets around the estimate, the window taken from the main image resampled by
// bicubic interpolation, and the grid's quadratic fit moves the estimate; three times, with
// steps of 1/2, 1/8 and 1/32 pixel. The result stays within one pixel of (X, Y). Measured on
// patterns cut from photographs at known fractional shifts: see the README. With a Mask (Bits
// not null; nonzero = used) the scores are those of the used pixels only. Without OwnScores,
// Scores are not the pattern's own (a map that other patterns share): the whole-pixel scores
// around each peak are computed for the pattern instead.
void RefineNgcMatches(const TNgcImage& Main, const TNgcImage& Pattern, const TNgcScoreMap& Scores,
                      std::vector<RNgcMatch>& Matches, const TNgcImage& Mask = {},
                      bool OwnScores = true);
// The same for matches a collector listed, from the scores it kept around them.
void RefineNgcMatches(const TNgcImage& Main, const TNgcImage& Pattern,
                      const TNgcPeakCollector& Scores, std::vector<RNgcMatch>& Matches,
                      const TNgcImage& Mask = {});
