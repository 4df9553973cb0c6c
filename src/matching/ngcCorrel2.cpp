#include "ngcCorrel2.h"

#include "Errors.h"
#include "ngcImageUtils.h"

#include <algorithm>
#include <bit>
#include <cstring>

QString RegionLine(const RBrightPoint& Point) {
  return QStringLiteral(" Br= %1  X= %2  Y= %3")
      .arg(int(Point.Brightness))
      .arg(Point.X)
      .arg(Point.Y);
}

// ---- TBrightnessList ------------------------------------------------------------------------

PBrightPoint TBrightnessList::Items(int Index) const {
  if (Index < 0 || Index >= Count())
    throw ERangeError(QStringLiteral("List index out of bounds (%1)").arg(Index));
  return &FItems[std::size_t(Index)];
}

int TBrightnessList::Add(const RBrightPoint& Item) {
  FItems.push_back(Item);
  return Count() - 1;
}

void TBrightnessList::Sort(
    const std::function<int(PBrightPoint Left, PBrightPoint Right)>& Compare) {
  std::stable_sort(
      FItems.begin(), FItems.end(),
      [&Compare](const RBrightPoint& A, const RBrightPoint& B) { return Compare(&A, &B) < 0; });
}

// ---- TCorrel2 -------------------------------------------------------------------------------

TCorrel2::TCorrel2() : FinalBMP(std::make_unique<TBitmap>()) {}

void TCorrel2::Clear() {
  ReleaseRegions();
  OutputBMP->Assign(nullptr);
}

void TCorrel2::CopyBrightPixels(int BrightnessThresh) {
  const TBitmap& map = *OutputBMP;
  TBitmap& final = *FinalBMP;
  if (map.PixelFormat() != pf8bit || map.Empty()) {
    final.Assign(&map);
    FillBitmap(final, 0);
    const int lastX = LastPositionX();
    const int lastY = LastPositionY();
    for (int y = 0; y <= lastY; ++y) {
      const std::uint8_t* source = map.ScanLine(y);
      std::uint8_t* target = final.ScanLine(y);
      for (int x = 0; x <= lastX; ++x)
        if (source[x] >= BrightnessThresh)
          target[x] = source[x];
    }
    return;
  }
  // A black bitmap of the map's size and palette, written in one pass: not a copy of the map
  // painted over, which would write every byte twice. A fresh buffer is zero, which is black
  // with the gray palettes of the loading path.
  final.Assign(nullptr);
  final.SetPixelFormat(pf8bit);
  final.SetPalette(map.Palette());
  final.SetSize(map.Width(), map.Height());
  const auto black = static_cast<std::uint8_t>(map.Palette().NearestIndex(clBlack));
  if (black != 0)
    std::memset(final.Bits(), black, std::size_t(final.Stride()) * final.Height());
  if (BrightnessThresh > 255)
    return;
  const auto thresh = static_cast<std::uint8_t>(std::max(BrightnessThresh, 0));
  const int count = LastPositionX() + 1;
  const int lastY = LastPositionY();
  const std::uint8_t* source = map.Bits();
  std::uint8_t* target = final.Bits();
  // A select rather than a branch: vector blends, where a noisy map would mispredict a branch at
  // every other pixel.
  for (int y = 0; y <= lastY; ++y) {
    for (int x = 0; x < count; ++x)
      target[x] = source[x] >= thresh ? source[x] : black;
    source += map.Stride();
    target += final.Stride();
  }
}

int TCorrel2::LastPositionX() const {
  return std::min(FinalBMP->Width() - BorderW(), FinalBMP->Width() - 1);
}

int TCorrel2::LastPositionY() const {
  return std::min(FinalBMP->Height() - BorderH(), FinalBMP->Height() - 1);
}

namespace {

// Runs are found eight bytes at a time: most of a thresholded map is black, and most runs end
// within a word; what a word does not settle goes to the C library's vectorised routines.
static_assert(std::endian::native == std::endian::little, "byte i of a loaded word is bits 8i..");

std::uint64_t Load8(const std::uint8_t* P) {
  std::uint64_t word;
  std::memcpy(&word, P, sizeof word);
  return word;
}

// Bit 8i + 7 set where byte i of Word is 0, all other bits clear (exact, no carries between
// bytes: the low seven bits are added separately from the top one).
std::uint64_t ZeroBytes(std::uint64_t Word) {
  constexpr std::uint64_t Low7 = 0x7F7F7F7F7F7F7F7FULL;
  return ~(((Word & Low7) + Low7) | Word) & ~Low7;
}

// The first nonzero byte of Row[From, To), or To; bytes up to Readable may be loaded.
int NextKept(const std::uint8_t* Row, int From, int To, int Readable) {
  for (; From < To && From + 8 <= Readable; From += 8) {
    std::uint64_t kept = ~ZeroBytes(Load8(Row + From)) & ~0x7F7F7F7F7F7F7F7FULL;
    if (To - From < 8)
      kept &= (std::uint64_t(1) << (8 * (To - From))) - 1; // a short window: no byte past To
    if (kept != 0)
      return From + std::countr_zero(kept) / 8;
  }
  for (; From < To; ++From)
    if (Row[From] != 0)
      return From;
  return To;
}

// The first 0 byte of Row[From, To), or To.
int NextBlack(const std::uint8_t* Row, int From, int To) {
  if (From + 8 <= To) {
    const std::uint64_t zero = ZeroBytes(Load8(Row + From));
    if (zero != 0)
      return From + std::countr_zero(zero) / 8;
    From += 8;
    const void* found = std::memchr(Row + From, 0, std::size_t(To - From));
    return found ? int(static_cast<const std::uint8_t*>(found) - Row) : To;
  }
  for (; From < To; ++From)
    if (Row[From] == 0)
      return From;
  return To;
}

// The last 0 byte of Row[0, Before), or -1.
int PreviousBlack(const std::uint8_t* Row, int Before) {
  if (Before >= 8) {
    const std::uint64_t zero = ZeroBytes(Load8(Row + Before - 8));
    if (zero != 0)
      return Before - 8 + (63 - std::countl_zero(zero)) / 8;
    Before -= 8;
    const void* found = memrchr(Row, 0, std::size_t(Before));
    return found ? int(static_cast<const std::uint8_t*>(found) - Row) : -1;
  }
  while (--Before >= 0)
    if (Row[Before] == 0)
      return Before;
  return -1;
}

// Consumes the 8-connected pixels of a W x H block of bytes (the scanned part of FinalBMP), one
// region at a time. A span fill: a run of nonzero bytes is consumed (its maximum noted, its bytes
// zeroed) as soon as it is found, and kept on a stack until the rows above and below it have
// been searched for the runs that touch it, corners included, which are consumed in turn. Each
// run is found once and each neighbour row is read once per run, so a region costs time linear
// in its pixels; the stack lives on the heap, so a region as large as the whole map needs no
// deep recursion.
class TRegionFill {
public:
  TRegionFill(std::uint8_t* Bits, std::ptrdiff_t Stride, int W, int H)
      : FBits(Bits), FStride(Stride), FW(W), FH(H) {}

  std::uint8_t* Row(int Y) const { return FBits + Y * FStride; }

  // Consumes the region whose first pixel (row-major) is (X, Y) and returns its highest value
  // at the first pixel, in row-major order, that holds it.
  RBrightPoint Consume(int X, int Y) {
    FBest = RBrightPoint();
    FSpans.clear();
    Take(X, Y);
    while (!FSpans.empty()) {
      const TSpan span = FSpans.back();
      FSpans.pop_back();
      const int from = std::max(span.Left - 1, 0);
      const int to = std::min(span.End + 1, FW);
      if (span.Y > 0)
        TakeRuns(span.Y - 1, from, to);
      if (span.Y + 1 < FH)
        TakeRuns(span.Y + 1, from, to);
    }
    return FBest;
  }

private:
  // A consumed run [Left, End) of row Y whose neighbour rows are still to be searched.
  struct TSpan {
    int Y, Left, End;
  };

  // Takes every run of row Y that meets columns [From, To).
  void TakeRuns(int Y, int From, int To) {
    const std::uint8_t* row = Row(Y);
    for (int x = NextKept(row, From, To, FW); x < To; x = NextKept(row, x, To, FW))
      x = Take(x, Y);
  }

  // Consumes the run of row Y through column X; returns its end.
  int Take(int X, int Y) {
    std::uint8_t* row = Row(Y);
    const int left = PreviousBlack(row, X) + 1;
    const int end = NextBlack(row, X + 1, FW);
    std::uint8_t top = 0;
    for (int x = left; x < end; ++x)
      top = std::max(top, row[x]);
    // The first pixel in row-major order holding the highest value: an equal value wins only
    // from a higher row or, in the same row, from a run to the left (runs do not overlap).
    if (top > FBest.Brightness ||
        (top == FBest.Brightness && (Y < FBest.Y || (Y == FBest.Y && left < FBest.X)))) {
      int at = left;
      while (row[at] != top)
        ++at;
      FBest.Brightness = top;
      FBest.X = at;
      FBest.Y = Y;
    }
    if (end - left <= 8)
      std::fill(row + left, row + end, std::uint8_t(0)); // no call for a short run
    else
      std::memset(row + left, 0, std::size_t(end - left));
    FSpans.push_back({Y, left, end});
    return end;
  }

  std::uint8_t* FBits;
  std::ptrdiff_t FStride;
  int FW, FH;
  RBrightPoint FBest;
  std::vector<TSpan> FSpans;
};

} // namespace

void TCorrel2::GetRegions() {
  if (!Regions)
    Regions = std::make_unique<TBrightnessList>();
  else
    ReleaseRegions();

  // Windows fit at columns 0..LastPositionX() and rows 0..LastPositionY(); CopyBrightPixels
  // keeps nothing elsewhere, and the scan reads nothing elsewhere.
  const int w = LastPositionX() + 1;
  const int h = LastPositionY() + 1;
  if (w > 0 && h > 0) {
    TRegionFill fill(FinalBMP->ScanLine(0), FinalBMP->Stride(), w, h);
    // Row-major: the first nonzero pixel met is the first pixel of a region not yet consumed.
    for (int y = 0; y < h; ++y) {
      const std::uint8_t* row = fill.Row(y);
      for (int x = NextKept(row, 0, w, w); x < w; x = NextKept(row, x + 1, w, w))
        Regions->Add(fill.Consume(x, y));
    }
  }

  // Stable: regions of equal brightness stay in the order of their first pixels.
  Regions->Sort([](PBrightPoint Left, PBrightPoint Right) {
    return (Right->Brightness > Left->Brightness) - (Right->Brightness < Left->Brightness);
  });
}

void TCorrel2::CheckRegions() const {
  Assert(Regions != nullptr, QStringLiteral("No regions: GetRegions has not run yet"));
}

void TCorrel2::ShowPixels() {
  CheckRegions();
  for (PBrightPoint p : *Regions) {
    std::uint8_t* line = FinalBMP->ScanLine(p->Y);
    RangeCheck(p->X, 0, FinalBMP->Width() - 1);
    line[p->X] = p->Brightness;
  }
}

void TCorrel2::DrawBoxes(IImageView* Image, int BrightnessThresh, int MaxBoxes) {
  CheckRegions();
  MainBMP->SetPixelFormat(pf32bit);
  TCanvas& canvas = MainBMP->Canvas();
  const int bw = BorderW();
  const int bh = BorderH();
  int drawn = 0;
  for (PBrightPoint p : *Regions) {
    if (drawn >= MaxBoxes)
      break;
    if (p->Brightness > BrightnessThresh) {
      canvas.Pen().SetColor(RGB(255, 0, 0));
      canvas.Brush().SetStyle(bsClear);
      canvas.Rectangle(p->X, p->Y, p->X + bw, p->Y + bh);
      ++drawn;
    }
  }
  if (Image)
    Image->ShowBitmap(*MainBMP);
}

void TCorrel2::ReleaseRegions() {
  if (Regions)
    Regions->Clear();
}

void TCorrel2::PopulateResults(IStringListView& ListBox, int TopResultsCount) {
  CheckRegions();
  ListBox.Clear();
  ListBox.BeginUpdate();
  try {
    for (int i = 0; i < TopResultsCount && i < Regions->Count(); ++i) {
      const RBrightPoint& p = *Regions->Items(i);
      ListBox.Append(RegionLine(p));
    }
  } catch (...) {
    ListBox.EndUpdate();
    throw;
  }
  ListBox.EndUpdate();
}
