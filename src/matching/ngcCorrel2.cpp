#include "ngcCorrel2.h"

#include "Errors.h"
#include "ngcImageUtils.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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
    const int lastX = LastPositionX(final);
    const int lastY = LastPositionY(final);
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
  const int count = LastPositionX(final) + 1;
  const int lastY = LastPositionY(final);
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

int TCorrel2::LastPositionX(const TBitmap& Bitmap) const {
  return std::min(Bitmap.Width() - BorderW(), Bitmap.Width() - 1);
}

int TCorrel2::LastPositionY(const TBitmap& Bitmap) const {
  return std::min(Bitmap.Height() - BorderH(), Bitmap.Height() - 1);
}

namespace {

// The scan works on one bit per pixel (set: kept and not yet consumed) and reads the values from
// the bytes themselves: the bits take an eighth of the bytes' memory, and 64 pixels of a run
// are settled per word.
class TRegionFill {
public:
  // The pixels of the W x H block at Bits (rows Stride apart) whose value is at least Thresh
  // (1 or more).
  TRegionFill(const std::uint8_t* Bits, std::ptrdiff_t Stride, int W, int H, std::uint8_t Thresh)
      : FBits(Bits), FStride(Stride), FW(W), FH(H), FWords((W + 63) / 64),
        FKept(std::size_t(FWords) * std::size_t(H), 0) {
    for (int y = 0; y < H; ++y)
      MarkRow(Bits + y * Stride, Thresh, KeptRow(y));
  }

  // Every region, in the row-major order of its first pixel: its highest value at the first
  // pixel, in row-major order, that holds it.
  void ListAll(std::vector<RBrightPoint>& Regions) {
    for (int y = 0; y < FH; ++y)
      for (int x = NextSet(y, 0); x < FW; x = NextSet(y, x + 1))
        Regions.push_back(Consume(x, y));
  }

private:
  // A consumed run [Left, End) of row Y whose neighbour rows are still to be searched.
  struct TSpan {
    int Y, Left, End;
  };

  std::uint64_t* KeptRow(int Y) { return FKept.data() + std::size_t(Y) * std::size_t(FWords); }
  const std::uint8_t* Row(int Y) const { return FBits + Y * FStride; }

  void MarkRow(const std::uint8_t* Row, std::uint8_t Thresh, std::uint64_t* Kept) const {
    int x = 0;
#if defined(__SSE2__)
    // b >= Thresh as max(b, Thresh) == b: SSE2 compares bytes as signed only.
    const __m128i t = _mm_set1_epi8(static_cast<char>(Thresh));
    for (; x + 16 <= FW; x += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(Row + x));
      const auto bits = static_cast<std::uint64_t>(
          static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, t), v))));
      Kept[x / 64] |= bits << (x % 64);
    }
#endif
    for (; x < FW; ++x)
      if (Row[x] >= Thresh)
        Kept[x / 64] |= std::uint64_t(1) << (x % 64);
  }

  // The first kept pixel of row Y at or after From, or FW.
  int NextSet(int Y, int From) {
    const std::uint64_t* kept = KeptRow(Y);
    if (From >= FW)
      return FW;
    int w = From / 64;
    std::uint64_t word = kept[w] & (~std::uint64_t(0) << (From % 64));
    while (word == 0) {
      if (++w == FWords)
        return FW;
      word = kept[w];
    }
    return w * 64 + std::countr_zero(word);
  }

  // The first pixel of row Y at or after From that is not kept, or FW.
  int NextClear(int Y, int From) {
    const std::uint64_t* kept = KeptRow(Y);
    if (From >= FW)
      return FW;
    int w = From / 64;
    std::uint64_t word = ~kept[w] & (~std::uint64_t(0) << (From % 64));
    while (word == 0) {
      if (++w == FWords)
        return FW;
      word = ~kept[w];
    }
    return std::min(w * 64 + std::countr_zero(word), FW);
  }

  // The last pixel of row Y before Before that is not kept, or -1.
  int PreviousClear(int Y, int Before) {
    const std::uint64_t* kept = KeptRow(Y);
    if (Before <= 0)
      return -1;
    int w = (Before - 1) / 64;
    const int bit = (Before - 1) % 64;
    std::uint64_t word = ~kept[w] & (~std::uint64_t(0) >> (63 - bit));
    while (word == 0) {
      if (--w < 0)
        return -1;
      word = ~kept[w];
    }
    return w * 64 + 63 - std::countl_zero(word);
  }

  void ClearRun(int Y, int Left, int End) {
    std::uint64_t* kept = KeptRow(Y);
    const int last = (End - 1) / 64;
    std::uint64_t from = ~std::uint64_t(0) << (Left % 64);
    for (int w = Left / 64; w < last; ++w) {
      kept[w] &= ~from;
      from = ~std::uint64_t(0);
    }
    const int to = End - last * 64; // 1 .. 64
    kept[last] &= ~(from & (to == 64 ? ~std::uint64_t(0) : (std::uint64_t(1) << to) - 1));
  }

  // A span fill: a run of kept pixels is consumed (its maximum noted, its bits cleared) as soon
  // as it is found, and kept on a stack until the rows above and below it have been searched for
  // the runs that touch it, corners included, which are consumed in turn. Each run is found
  // once and each neighbour row is read once per run, so a region costs time linear in its
  // pixels; the stack lives on the heap, so a region as large as the whole map needs no deep
  // recursion.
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

  // Takes every run of row Y that meets columns [From, To).
  void TakeRuns(int Y, int From, int To) {
    for (int x = NextSet(Y, From); x < To; x = NextSet(Y, x))
      x = Take(x, Y);
  }

  // Consumes the run of row Y through column X; returns its end.
  int Take(int X, int Y) {
    const int left = PreviousClear(Y, X) + 1;
    const int end = NextClear(Y, X + 1);
    const std::uint8_t* row = Row(Y);
    std::uint8_t top = 0; // most runs are short: no call
    for (int x = left; x < end; ++x)
      top = std::max(top, row[x]);
    // The first pixel in row-major order holding the highest value: an equal value wins only
    // from a higher row or, in the same row, from a run to the left (runs do not overlap).
    if (top > FBest.Brightness ||
        (top == FBest.Brightness && (Y < FBest.Y || (Y == FBest.Y && left < FBest.X)))) {
      FBest.Brightness = top;
      int at = left;
      while (row[at] != top)
        ++at;
      FBest.X = at;
      FBest.Y = Y;
    }
    ClearRun(Y, left, end);
    FSpans.push_back({Y, left, end});
    return end;
  }

  const std::uint8_t* FBits;
  std::ptrdiff_t FStride;
  int FW, FH, FWords;
  std::vector<std::uint64_t> FKept;
  RBrightPoint FBest;
  std::vector<TSpan> FSpans;
};

} // namespace

void TCorrel2::GetRegions() {
  // Windows fit at columns 0..LastPositionX and rows 0..LastPositionY; CopyBrightPixels keeps
  // nothing elsewhere, and the scan reads nothing elsewhere.
  const int w = LastPositionX(*FinalBMP) + 1;
  const int h = LastPositionY(*FinalBMP) + 1;
  // Every nonzero pixel of the scanned block belongs to a region, and is consumed.
  ListRegions(*FinalBMP, 1);
  for (int y = 0; y < h && w > 0; ++y)
    std::memset(FinalBMP->ScanLine(y), 0, std::size_t(w));
}

void TCorrel2::FindRegions(int BrightnessThresh) {
  const TBitmap& map = *OutputBMP;
  // The bytes below the threshold are black in FinalBMP, and only a black of 0 is left out of
  // the regions: with another palette (or no 8-bit map) the steps themselves.
  if (map.PixelFormat() != pf8bit || map.Empty() || map.Palette().NearestIndex(clBlack) != 0) {
    CopyBrightPixels(BrightnessThresh);
    GetRegions();
    ShowPixels();
    return;
  }
  FinalBMP->Assign(nullptr);
  ListRegions(map, std::clamp(BrightnessThresh, 1, 256));
}

void TCorrel2::ListRegions(const TBitmap& Bytes, int Thresh) {
  if (!Regions)
    Regions = std::make_unique<TBrightnessList>();
  else
    ReleaseRegions();
  const int w = LastPositionX(Bytes) + 1;
  const int h = LastPositionY(Bytes) + 1;
  if (w > 0 && h > 0 && Thresh <= 255) {
    std::vector<RBrightPoint> found;
    TRegionFill(Bytes.ScanLine(0), Bytes.Stride(), w, h, static_cast<std::uint8_t>(Thresh))
        .ListAll(found);
    for (const RBrightPoint& region : found)
      Regions->Add(region);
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
