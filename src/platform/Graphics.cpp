/*
 * Implements the palette's nearest-entry search, rectangle intersection, canvas drawing and the
 * pixel buffer of TBitmap with its format conversions, BMP loading and saving, and QImage
 * conversion. A bitmap owns its zeroed page buffer and a canvas that draws on it. The canvas turns
 * each colour into bytes through PixelValueOf, which asks the bitmap's palette for the nearest
 * index on pf8bit. The palette builds its gray table and its per-cell candidate lists lazily under
 * std::call_once, in data that all copies of a palette share. Loading and converting first build a
 * temporary bitmap and then Swap it in, so a throw leaves the target as it was.
 */
#include "Graphics.h"

#include "BmpCodec.h"
#include "Errors.h"
#include "FileUtils.h"

#include <QImage>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <unistd.h>

// ---- Palette --------------------------------------------------------------------------------

namespace {

// Palettes up to this size are searched entry by entry; larger ones through the lookup.
constexpr int LinearSearchLimit = 16;
// The lookup divides the colour cube into 16 x 16 x 16 cells of 16 levels per axis.
constexpr int CellBits = 4;
// 256 >> 4 gives 16 cells per axis, 4096 cells in all.
constexpr int CellsPerAxis = 256 >> CellBits;

// Plain squared RGB distance; the largest value, 3 * 255 * 255 = 195075, fits easily in an int.
inline int Dist2(const TPaletteEntry& E, int R, int G, int B) {
  const int dr = int(E.peRed) - R;
  const int dg = int(E.peGreen) - G;
  const int db = int(E.peBlue) - B;
  return dr * dr + dg * dg + db * db;
}

// The strict < keeps the first of equally near entries, which gives the lowest-index tie rule. On
// an empty vector it returns 0, so NearestIndex rejects an empty palette before calling it.
int LinearNearest(const std::vector<TPaletteEntry>& Entries, int R, int G, int B) {
  int best = 0;
  int bestD = std::numeric_limits<int>::max();
  for (int i = 0; i < int(Entries.size()); ++i) {
    const int d = Dist2(Entries[i], R, G, B);
    if (d < bestD) {
      bestD = d;
      best = i;
    }
  }
  return best;
}

// Squared distance from value V to the nearest and to the farthest point of [Lo, Hi].
inline int AxisMin(int V, int Lo, int Hi) {
  // Zero when V lies inside the range. Example: V = 40 against [16, 31] gives d = 9, so 81.
  const int d = V < Lo ? Lo - V : (V > Hi ? V - Hi : 0);
  return d * d;
}
inline int AxisMax(int V, int Lo, int Hi) {
  // The farther endpoint always holds the farthest point of the range. Example: V = 40 against
  // [16, 31] gives max(24, 9) = 24, so 576.
  const int d = std::max(std::abs(V - Lo), std::abs(V - Hi));
  return d * d;
}

} // namespace

// Shared by every copy of a palette. Entries are fixed after construction; the tables below are
// filled later behind a const palette, each exactly once, through its own once_flag.
struct TPalette::TData {
  std::vector<TPaletteEntry> Entries;
  // Nearest entry of every gray (v, v, v): the colours the matching code writes. A table of 256
  // answers, built on its own: the cell lookup below costs some 10 ms to build, and the gray
  // paths (the correlation map, filling with black) never need it.
  std::once_flag GrayOnce;
  // Zero until GrayOnce has run BuildGray; read it only after that call.
  std::array<std::uint8_t, 256> Gray{};
  std::once_flag LookupOnce;
  // For each cell the entries that can be nearest to some colour in it, in index order: an
  // entry farther from the whole cell than another entry's farthest point never wins.
  std::vector<std::uint32_t> CellStart;
  // One byte per candidate is enough because an index never exceeds 255. CellStart has one slot
  // more than there are cells, so the candidates of cell c are [CellStart[c], CellStart[c + 1]).
  std::vector<std::uint8_t> Candidates;

  // In the ramp, each level v has an exact match (distance 0) at entry v, and no other entry has
  // that colour, so v is already the lowest nearest index.
  void BuildGray() {
    // The gray ramp (entry v is v, v, v), the palette of every gray image, answers each level
    // with itself: no earlier entry is as near. Any other palette is searched.
    bool ramp = Entries.size() == 256;
    // Putting ramp in the loop condition stops the check at the first entry that is not v, v, v.
    for (int v = 0; ramp && v < 256; ++v)
      ramp = Entries[v].peRed == v && Entries[v].peGreen == v && Entries[v].peBlue == v;
    for (int v = 0; v < 256; ++v)
      Gray[v] = static_cast<std::uint8_t>(ramp ? v : LinearNearest(Entries, v, v, v));
  }

  void BuildLookup() {
    const int n = int(Entries.size());
    // 4097 offsets: one start for each of the 4096 cells plus the end sentinel.
    CellStart.assign(CellsPerAxis * CellsPerAxis * CellsPerAxis + 1, 0);
    // Only a capacity hint of 8 candidates per cell; the vector grows beyond it if it needs to.
    Candidates.reserve(std::size_t(CellsPerAxis) * CellsPerAxis * CellsPerAxis * 8);
    std::vector<int> minD(n);
    int cell = 0;
    for (int cr = 0; cr < CellsPerAxis; ++cr)
      for (int cg = 0; cg < CellsPerAxis; ++cg)
        for (int cb = 0; cb < CellsPerAxis; ++cb, ++cell) {
          // Cell (cr, cg, cb) covers levels lo..lo+15 on each axis. Example: cr = 2 gives red
          // 32..47.
          const int rLo = cr << CellBits, gLo = cg << CellBits, bLo = cb << CellBits;
          const int span = (1 << CellBits) - 1;
          // Becomes the smallest farthest-point distance over all entries. Every colour in the
          // cell lies within it of that entry, so an entry whose nearest-point distance exceeds it
          // cannot win. The <= keeps ties, and candidates are pushed in index order, so the
          // lowest-index rule survives.
          int threshold = std::numeric_limits<int>::max();
          for (int i = 0; i < n; ++i) {
            const TPaletteEntry& e = Entries[i];
            minD[i] = AxisMin(e.peRed, rLo, rLo + span) + AxisMin(e.peGreen, gLo, gLo + span) +
                      AxisMin(e.peBlue, bLo, bLo + span);
            const int maxD = AxisMax(e.peRed, rLo, rLo + span) +
                             AxisMax(e.peGreen, gLo, gLo + span) +
                             AxisMax(e.peBlue, bLo, bLo + span);
            threshold = std::min(threshold, maxD);
          }
          CellStart[cell] = std::uint32_t(Candidates.size());
          for (int i = 0; i < n; ++i)
            if (minD[i] <= threshold)
              Candidates.push_back(static_cast<std::uint8_t>(i));
        }
    // The closing sentinel gives the last cell its end offset.
    CellStart[cell] = std::uint32_t(Candidates.size());
  }
};

// Every empty palette shares this one object, so SharesWith reports true for any two empty
// palettes.
const std::shared_ptr<TPalette::TData>& TPalette::EmptyData() {
  static const auto empty = std::make_shared<TData>();
  return empty;
}

TPalette::TPalette() : FData(EmptyData()) {}

// More than 256 entries throw before anything is stored. An empty vector shares EmptyData rather
// than allocating.
TPalette::TPalette(std::vector<TPaletteEntry> Entries) {
  if (Entries.size() > std::size_t(MaxEntries))
    throw ERangeError(QStringLiteral("A palette holds at most 256 entries, not %1")
                          .arg(qsizetype(Entries.size())));
  if (Entries.empty()) {
    FData = EmptyData();
    return;
  }
  FData = std::make_shared<TData>();
  FData->Entries = std::move(Entries);
}

int TPalette::Count() const {
  return int(FData->Entries.size());
}

const std::vector<TPaletteEntry>& TPalette::Entries() const {
  return FData->Entries;
}

const TPaletteEntry& TPalette::Entry(int Index) const {
  if (Index < 0 || Index >= Count())
    throw ERangeError(
        QStringLiteral("Palette index %1 out of range (0..%2)").arg(Index).arg(Count() - 1));
  return FData->Entries[std::size_t(Index)];
}

TColor TPalette::Colors(int Index) const {
  const TPaletteEntry& e = Entry(Index);
  return RGB(e.peRed, e.peGreen, e.peBlue);
}

// Four paths with one answer: -1 when empty, a linear scan for up to 16 entries, the gray table
// when R == G == B, otherwise the candidates of the colour's cell.
int TPalette::NearestIndex(std::uint8_t R, std::uint8_t G, std::uint8_t B) const {
  TData& d = *FData;
  const int n = int(d.Entries.size());
  if (n == 0)
    return -1;
  if (n <= LinearSearchLimit)
    return LinearNearest(d.Entries, R, G, B);
  if (R == G && G == B) {
    // Concurrent first callers block until one of them has built the table, and later callers skip
    // the build.
    std::call_once(d.GrayOnce, [&d] { d.BuildGray(); });
    return d.Gray[R];
  }
  std::call_once(d.LookupOnce, [&d] { d.BuildLookup(); });
  // Example: R = 200, G = 100, B = 30 gives axis cells 12, 6, 1, so ((12 * 16 + 6) * 16 + 1) =
  // 3169.
  const int cell =
      ((R >> CellBits) * CellsPerAxis + (G >> CellBits)) * CellsPerAxis + (B >> CellBits);
  // No cell's list is empty: the entry that set the threshold has a nearest-point distance no
  // larger than its own farthest-point distance, so the loop below runs at least once.
  int best = 0;
  int bestD = std::numeric_limits<int>::max();
  for (std::uint32_t k = d.CellStart[cell]; k < d.CellStart[cell + 1]; ++k) {
    const int i = d.Candidates[k];
    const int dist = Dist2(d.Entries[i], R, G, B);
    if (dist < bestD) {
      bestD = dist;
      best = i;
    }
  }
  return best;
}

// ColorToRGB keeps the low 24 bits, so special colours such as clNone are searched as plain RGB.
int TPalette::NearestIndex(TColor Color) const {
  const TColor c = ColorToRGB(Color);
  return NearestIndex(GetRValue(c), GetGValue(c), GetBValue(c));
}

// Shared data answers at once; otherwise the entries are compared, flags included, through
// TPaletteEntry's defaulted ==.
bool operator==(const TPalette& A, const TPalette& B) {
  return A.FData == B.FData || A.FData->Entries == B.FData->Entries;
}

// ---- Rectangle ------------------------------------------------------------------------------

TRect IntersectRect(const TRect& A, const TRect& B) {
  // Example: (0, 0, 10, 10) and (5, 5, 20, 20) give (5, 5, 10, 10). Rectangles that do not meet
  // produce an inverted rectangle, which is replaced by the all-zero one.
  const TRect r(std::max(A.Left, B.Left), std::max(A.Top, B.Top), std::min(A.Right, B.Right),
                std::min(A.Bottom, B.Bottom));
  return r.IsEmpty() ? TRect() : r;
}

// ---- Pixel helpers --------------------------------------------------------------------------

namespace {

// The bytes one colour is written as on a given bitmap.
struct TPixelValue {
  // Only pf8bit reads Index; the other formats use B, G, R and, on pf32bit, A.
  std::uint8_t Index = 0; // pf8bit
  std::uint8_t B = 0, G = 0, R = 0, A = 0;
};

std::uint8_t CanvasAlpha(const TBitmap& Bmp) {
  return Bmp.AlphaFormat() == afDefined ? 255 : 0;
}

// Resolves the colour once so that fills can repeat the same bytes. The palette search runs only
// for a pf8bit target.
TPixelValue PixelValueOf(const TBitmap& Bmp, TColor Color) {
  const TColor c = ColorToRGB(Color);
  TPixelValue v;
  v.R = GetRValue(c);
  v.G = GetGValue(c);
  v.B = GetBValue(c);
  v.A = CanvasAlpha(Bmp);
  if (Bmp.PixelFormat() == pf8bit)
    v.Index = static_cast<std::uint8_t>(Bmp.Palette().NearestIndex(v.R, v.G, v.B));
  return v;
}

// Colour table of the 256 possible index bytes: entries beyond the palette are black.
std::array<std::uint32_t, 256> IndexToBgra(const TPalette& Palette, std::uint8_t Alpha) {
  // Covers all 256 byte values, so any stored index can be looked up without a range check. Each
  // word is B | G << 8 | R << 16 | A << 24, which is the pf32bit byte order in memory.
  std::array<std::uint32_t, 256> table{};
  const auto& entries = Palette.Entries();
  for (std::size_t i = 0; i < 256; ++i) {
    std::uint32_t bgra = std::uint32_t(Alpha) << 24;
    if (i < entries.size())
      bgra |= std::uint32_t(entries[i].peBlue) | (std::uint32_t(entries[i].peGreen) << 8) |
              (std::uint32_t(entries[i].peRed) << 16);
    table[i] = bgra;
  }
  return table;
}

// The pf32bit alpha byte is not read, so it never reaches the colour.
TColor ReadColor(const TBitmap& Bmp, const std::uint8_t* Row, int X) {
  switch (Bmp.PixelFormat()) {
  case pf8bit: {
    const int i = Row[X];
    return i < Bmp.Palette().Count() ? Bmp.Palette().Colors(i) : clBlack;
  }
  case pf24bit:
    return RGB(Row[3 * X + 2], Row[3 * X + 1], Row[3 * X]);
  case pf32bit:
    return RGB(Row[4 * X + 2], Row[4 * X + 1], Row[4 * X]);
  }
  return clBlack;
}

// X is a pixel column, not a byte offset; the byte offset is X times the pixel size of Format.
void WritePixel(TPixelFormat Format, std::uint8_t* Row, int X, const TPixelValue& V) {
  switch (Format) {
  case pf8bit:
    Row[X] = V.Index;
    break;
  case pf24bit:
    Row[3 * X] = V.B;
    Row[3 * X + 1] = V.G;
    Row[3 * X + 2] = V.R;
    break;
  case pf32bit:
    Row[4 * X] = V.B;
    Row[4 * X + 1] = V.G;
    Row[4 * X + 2] = V.R;
    Row[4 * X + 3] = V.A;
    break;
  }
}

int BitsOf(TPixelFormat Format) {
  switch (Format) {
  case pf8bit:
    return 8;
  case pf24bit:
    return 24;
  case pf32bit:
    return 32;
  }
  return 32;
}

} // namespace

// ---- Canvas ---------------------------------------------------------------------------------

TRect TCanvas::ClipRect() const {
  return TRect(0, 0, FBitmap.Width(), FBitmap.Height());
}

// Clips first, so every row and column touched lies inside the bitmap. The pixel bytes are
// computed once for the whole rectangle, not once per pixel.
void TCanvas::FillClipped(TRect R, TColor Color) {
  R = IntersectRect(R, ClipRect());
  if (R.IsEmpty())
    return;
  const TPixelValue v = PixelValueOf(FBitmap, Color);
  const int w = R.Width();
  for (int y = R.Top; y < R.Bottom; ++y) {
    std::uint8_t* row = FBitmap.ScanLine(y);
    switch (FBitmap.PixelFormat()) {
    case pf8bit:
      // A pf8bit pixel is a single byte, so the clipped span is one memset of w bytes from column
      // Left.
      std::memset(row + R.Left, v.Index, std::size_t(w));
      break;
    case pf24bit:
      for (int x = R.Left; x < R.Right; ++x)
        WritePixel(pf24bit, row, x, v);
      break;
    case pf32bit: {
      // Packed once per fill. memcpy writes the word without needing 4-byte alignment of the row.
      const std::uint32_t word = std::uint32_t(v.B) | (std::uint32_t(v.G) << 8) |
                                 (std::uint32_t(v.R) << 16) | (std::uint32_t(v.A) << 24);
      for (int x = R.Left; x < R.Right; ++x)
        std::memcpy(row + 4 * x, &word, 4);
      break;
    }
    }
  }
}

void TCanvas::FillRect(const TRect& R) {
  if (FBrush.Style() == bsClear)
    return;
  FillClipped(R, FBrush.Color());
}

// The bounds check comes first because ScanLine throws for a row outside the bitmap.
TColor TCanvas::Pixels(int X, int Y) const {
  if (X < 0 || Y < 0 || X >= FBitmap.Width() || Y >= FBitmap.Height())
    return -1;
  return ReadColor(FBitmap, FBitmap.ScanLine(Y), X);
}

void TCanvas::SetPixels(int X, int Y, TColor Color) {
  if (X < 0 || Y < 0 || X >= FBitmap.Width() || Y >= FBitmap.Height())
    return;
  WritePixel(FBitmap.PixelFormat(), FBitmap.ScanLine(Y), X, PixelValueOf(FBitmap, Color));
}

// Example: Rectangle(0, 0, 4, 3) with a pen draws row 0 and row 2 over x 0..3, and columns 0 and 3
// over y 0..2. The brush fills only x 1..2 on row 1.
void TCanvas::Rectangle(int X1, int Y1, int X2, int Y2) {
  if (X2 < X1)
    std::swap(X1, X2);
  if (Y2 < Y1)
    std::swap(Y1, Y2);
  // After the swaps a zero width or height is the only way the shape can be empty, and it draws
  // nothing.
  if (X1 == X2 || Y1 == Y2)
    return;
  const bool fill = FBrush.Style() != bsClear;
  if (FPen.Style() == psClear) {
    if (fill)
      FillClipped(TRect(X1, Y1, X2 - 1, Y2 - 1), FBrush.Color());
    return;
  }
  if (fill)
    FillClipped(TRect(X1 + 1, Y1 + 1, X2 - 1, Y2 - 1), FBrush.Color());
  const TColor pen = FPen.Color();
  // The four edges overlap at the corners; those pixels get the same pen colour twice.
  FillClipped(TRect(X1, Y1, X2, Y1 + 1), pen);
  FillClipped(TRect(X1, Y2 - 1, X2, Y2), pen);
  FillClipped(TRect(X1, Y1, X1 + 1, Y2), pen);
  FillClipped(TRect(X2 - 1, Y1, X2, Y2), pen);
}

void TCanvas::CopyRect(const TRect& Dest, const TCanvas& Canvas, const TRect& Source) {
  const TBitmap& src = Canvas.FBitmap;
  TBitmap& dst = FBitmap;
  // 64-bit arithmetic: rectangles near the int limits must not overflow.
  using I64 = std::int64_t;
  // Only the smaller of the two sizes is copied on each axis.
  const I64 w = std::min<I64>(I64(Dest.Right) - Dest.Left, I64(Source.Right) - Source.Left);
  const I64 h = std::min<I64>(I64(Dest.Bottom) - Dest.Top, I64(Source.Bottom) - Source.Top);
  if (w <= 0 || h <= 0)
    return;
  // The offset that maps a source pixel onto its target pixel.
  const I64 dx = I64(Dest.Left) - Source.Left;
  const I64 dy = I64(Dest.Top) - Source.Top;
  // Source area inside the source bitmap, then its image inside the target bitmap.
  I64 sl = std::max<I64>(Source.Left, 0), st = std::max<I64>(Source.Top, 0);
  I64 sr = std::min<I64>(Source.Left + w, src.Width());
  I64 sb = std::min<I64>(Source.Top + h, src.Height());
  // Clamping against -dx and dst.Width() - dx limits the source so that its image stays inside the
  // target. Example: Dest.Left = -3, Source.Left = 0, w = 10 and bitmaps 100 wide give dx = -3, sl
  // = 3, sr = 10, cw = 7 and tLeft = 0.
  sl = std::max<I64>(sl, -dx);
  st = std::max<I64>(st, -dy);
  sr = std::min<I64>(sr, dst.Width() - dx);
  sb = std::min<I64>(sb, dst.Height() - dy);
  if (sr <= sl || sb <= st)
    return;
  // The clipped bounds lie between 0 and the bitmap sizes, so these casts cannot overflow.
  const int left = int(sl), top = int(st), cw = int(sr - sl), ch = int(sb - st);
  const int tLeft = int(sl + dx), tTop = int(st + dy);

  // Raw bytes carry over only when they mean the same colours in both bitmaps: same format and, on
  // pf8bit, a shared or entry-equal palette.
  const bool sameBytes = src.PixelFormat() == dst.PixelFormat() &&
                         (src.PixelFormat() != pf8bit || src.Palette().SharesWith(dst.Palette()) ||
                          src.Palette() == dst.Palette());
  if (sameBytes) {
    const int bpp = src.BytesPerPixel();
    const std::size_t n = std::size_t(cw) * std::size_t(bpp);
    // Within one bitmap, copy rows in the order that never overwrites a row still to be read.
    const bool upward = &src == &dst && tTop > top;
    for (int j = 0; j < ch; ++j) {
      const int k = upward ? ch - 1 - j : j;
      std::memmove(dst.ScanLine(tTop + k) + std::size_t(tLeft) * bpp,
                   src.ScanLine(top + k) + std::size_t(left) * bpp, n);
    }
    return;
  }
  // Different formats or palettes: different bitmaps, so no overlap.
  const std::uint8_t alpha = CanvasAlpha(dst);
  for (int j = 0; j < ch; ++j) {
    const std::uint8_t* s = src.ScanLine(top + j);
    std::uint8_t* d = dst.ScanLine(tTop + j);
    for (int i = 0; i < cw; ++i) {
      const TColor c = ReadColor(src, s, left + i);
      TPixelValue v;
      v.R = GetRValue(c);
      v.G = GetGValue(c);
      v.B = GetBValue(c);
      v.A = alpha;
      if (dst.PixelFormat() == pf8bit)
        v.Index = static_cast<std::uint8_t>(dst.Palette().NearestIndex(v.R, v.G, v.B));
      WritePixel(dst.PixelFormat(), d, tLeft + i, v);
    }
  }
}

// ---- Bitmap ---------------------------------------------------------------------------------

TBitmap::TBitmap() : FCanvas(*this) {}

// The format is set first, while the bitmap is still 0 x 0, so the conversion has no pixels to
// convert. The buffer is then allocated once, at the stride of the final format.
TBitmap::TBitmap(int AWidth, int AHeight, TPixelFormat AFormat) : FCanvas(*this) {
  SetPixelFormat(AFormat);
  SetSize(AWidth, AHeight);
}

TBitmap::~TBitmap() = default;

int TBitmap::BitsPerPixel() const {
  return BitsOf(FPixelFormat);
}

// Rounds up to a multiple of 4. Example: width 5 at pf24bit is 15 bytes, which becomes 16; width
// 17 at pf8bit becomes 20.
int TBitmap::BytesPerLine(int AWidth, TPixelFormat AFormat) {
  if (AWidth < 0)
    throw ERangeError(QStringLiteral("Invalid bitmap width %1").arg(AWidth));
  const std::int64_t bytes = (std::int64_t(AWidth) * (BitsOf(AFormat) / 8) + 3) & ~std::int64_t(3);
  if (bytes > std::numeric_limits<int>::max())
    throw EOutOfMemory(QStringLiteral("Bitmap width %1 is too large").arg(AWidth));
  return int(bytes);
}

TBitmap::TBuffer TBitmap::AllocateZeroed(int AWidth, int AHeight, TPixelFormat AFormat,
                                         int& AStride) {
  if (AHeight < 0)
    throw ERangeError(QStringLiteral("Invalid bitmap height %1").arg(AHeight));
  AStride = BytesPerLine(AWidth, AFormat);
  const std::int64_t bytes = std::int64_t(AStride) * AHeight;
  // The limit is checked on the 64-bit product before anything is allocated.
  if (bytes > MaxBufferBytes)
    throw EOutOfMemory(
        QStringLiteral("Bitmap of %1 x %2 pixels is too large").arg(AWidth).arg(AHeight));
  // An empty bitmap holds a null buffer, which is why Bits() is nullptr when empty.
  if (bytes == 0)
    return TBuffer(nullptr, TPageDeleter{0});
  // Untouched zero pages from the system, large ones on 2 MiB pages.
  auto* p = static_cast<std::uint8_t*>(AllocatePages(std::size_t(bytes)));
  if (!p)
    throw EOutOfMemory(
        QStringLiteral("Out of memory for a bitmap of %1 x %2 pixels").arg(AWidth).arg(AHeight));
  return TBuffer(p, TPageDeleter{std::size_t(bytes)});
}

// The new buffer is allocated before any member changes, so a throw leaves the old bitmap intact.
// The zeroed pages provide the 0 for new pixels.
void TBitmap::SetSize(int AWidth, int AHeight) {
  if (AWidth == FWidth && AHeight == FHeight)
    return;
  int stride = 0;
  TBuffer bits = AllocateZeroed(AWidth, AHeight, FPixelFormat, stride);
  const int rows = std::min(AHeight, FHeight);
  // n is 0 when either width is 0, which also skips the loop while the old buffer is null.
  const std::size_t n = std::size_t(std::min(AWidth, FWidth)) * std::size_t(BytesPerPixel());
  for (int y = 0; y < rows && n > 0; ++y)
    std::memcpy(bits.get() + std::size_t(y) * stride, FBits.get() + std::size_t(y) * FStride, n);
  FBits = std::move(bits);
  FStride = stride;
  FWidth = AWidth;
  FHeight = AHeight;
}

void TBitmap::SetPixelFormat(TPixelFormat Value) {
  if (Value == FPixelFormat)
    return;
  const TPixelFormat old = FPixelFormat;
  // A pf8bit bitmap must have a palette, so an empty one is replaced before converting.
  if (Value == pf8bit && FPalette.Empty())
    FPalette = DefaultPalette();
  int stride = 0;
  TBuffer bits = AllocateZeroed(FWidth, FHeight, Value, stride);
  const std::uint8_t alpha = FAlphaFormat == afDefined ? 255 : 0;
  // Only the pf8bit-source branches read this table.
  const auto table = IndexToBgra(FPalette, alpha);
  for (int y = 0; y < FHeight; ++y) {
    const std::uint8_t* s = FBits.get() + std::size_t(y) * FStride;
    std::uint8_t* d = bits.get() + std::size_t(y) * stride;
    if (old == pf8bit) {
      if (Value == pf32bit) {
        for (int x = 0; x < FWidth; ++x)
          std::memcpy(d + 4 * x, &table[s[x]], 4);
      } else {
        for (int x = 0; x < FWidth; ++x) {
          const std::uint32_t c = table[s[x]];
          d[3 * x] = std::uint8_t(c);
          d[3 * x + 1] = std::uint8_t(c >> 8);
          d[3 * x + 2] = std::uint8_t(c >> 16);
        }
      }
    } else if (Value == pf8bit) {
      // The source is 3 or 4 bytes per pixel. On pf32bit the alpha byte plays no part in the
      // match.
      const int sb = old == pf24bit ? 3 : 4;
      // Neighbouring pixels often share a colour: reuse the last answer.
      int lastKey = -1;
      std::uint8_t lastIndex = 0;
      for (int x = 0; x < FWidth; ++x) {
        const std::uint8_t* p = s + sb * x;
        // Packs B, G, R into 24 bits, so it can never equal the starting -1.
        const int key = p[0] | (p[1] << 8) | (p[2] << 16);
        if (key != lastKey) {
          lastKey = key;
          // The stored order is B, G, R, so p[2] is the red byte.
          lastIndex = static_cast<std::uint8_t>(FPalette.NearestIndex(p[2], p[1], p[0]));
        }
        d[x] = lastIndex;
      }
    } else if (Value == pf32bit) { // from pf24bit
      for (int x = 0; x < FWidth; ++x) {
        d[4 * x] = s[3 * x];
        d[4 * x + 1] = s[3 * x + 1];
        d[4 * x + 2] = s[3 * x + 2];
        d[4 * x + 3] = alpha;
      }
    } else { // pf32bit to pf24bit
      for (int x = 0; x < FWidth; ++x) {
        d[3 * x] = s[4 * x];
        d[3 * x + 1] = s[4 * x + 1];
        d[3 * x + 2] = s[4 * x + 2];
      }
    }
  }
  // Members change only after the whole conversion has succeeded.
  FBits = std::move(bits);
  FStride = stride;
  FPixelFormat = Value;
}

void TBitmap::SetPalette(const TPalette& Value) {
  // Only pf8bit rejects an empty palette. Other formats accept one, which later makes
  // SetPixelFormat fall back to DefaultPalette.
  if (FPixelFormat == pf8bit && Value.Empty())
    throw EInvalidGraphic(QStringLiteral("An 8-bit bitmap needs a palette of 1 to 256 entries"));
  FPalette = Value;
}

void TBitmap::CheckRow(int Y) const {
  if (Y < 0 || Y >= FHeight)
    throw ERangeError(
        QStringLiteral("Scan line index %1 out of range (0..%2)").arg(Y).arg(FHeight - 1));
}

std::uint8_t* TBitmap::ScanLine(int Y) {
  CheckRow(Y);
  return FBits.get() + std::size_t(Y) * std::size_t(FStride);
}

const std::uint8_t* TBitmap::ScanLine(int Y) const {
  CheckRow(Y);
  return FBits.get() + std::size_t(Y) * std::size_t(FStride);
}

// Self-assignment returns early; that matters because the copy would otherwise replace the buffer
// it is reading from.
void TBitmap::Assign(const TBitmap* Source) {
  if (Source == this)
    return;
  if (!Source) {
    FBits.reset();
    FWidth = FHeight = FStride = 0;
    FPixelFormat = DefaultPixelFormat;
    FAlphaFormat = afIgnored;
    FPalette = TPalette();
    return;
  }
  int stride = 0;
  TBuffer bits = AllocateZeroed(Source->FWidth, Source->FHeight, Source->FPixelFormat, stride);
  // Same width and format give the same stride, so one memcpy copies every row, padding included.
  // The buffer is null when the source is empty, and then nothing is copied.
  if (bits)
    std::memcpy(bits.get(), Source->FBits.get(), std::size_t(stride) * Source->FHeight);
  FBits = std::move(bits);
  FStride = stride;
  FWidth = Source->FWidth;
  FHeight = Source->FHeight;
  FPixelFormat = Source->FPixelFormat;
  FAlphaFormat = Source->FAlphaFormat;
  FPalette = Source->FPalette;
}

// FCanvas is left out of the swap: it refers to its own bitmap, so each bitmap keeps its pen,
// brush and canvas.
void TBitmap::Swap(TBitmap& Other) noexcept {
  std::swap(FBits, Other.FBits);
  std::swap(FStride, Other.FStride);
  std::swap(FWidth, Other.FWidth);
  std::swap(FHeight, Other.FHeight);
  std::swap(FPixelFormat, Other.FPixelFormat);
  std::swap(FAlphaFormat, Other.FAlphaFormat);
  std::swap(FPalette, Other.FPalette);
}

// The file is decoded into a temporary and swapped in only after ReadBmp returns, so a throw
// leaves this bitmap unchanged.
void TBitmap::LoadFromBytes(const QByteArray& Data) {
  TBitmap decoded;
  ReadBmp(Data, decoded);
  Swap(decoded);
}

QByteArray TBitmap::SaveToBytes() const {
  return WriteBmp(*this);
}

void TBitmap::LoadFromFile(const QString& FileName) {
  TBitmap decoded;
  ReadBmpFile(FileName, decoded);
  Swap(decoded);
}

void TBitmap::SaveToFile(const QString& FileName) const {
  // Row by row into the replacement: a large file is never built in memory first.
  TBmpFileWriter file(FileName);
  file.Commit(*this);
}

// ---- QImage conversion ----------------------------------------------------------------------

void TBitmap::AssignQImage(const QImage& Image) {
  if (Image.isNull()) {
    Assign(nullptr);
    return;
  }
  TBitmap result;
  QImage img;
  const QImage::Format f = Image.format();
  // An Indexed8 image with an empty colour table does not take this branch; it is handled by the
  // alpha or 24-bit branches below.
  if (f == QImage::Format_Mono || f == QImage::Format_MonoLSB ||
      (f == QImage::Format_Indexed8 && !Image.colorTable().isEmpty())) {
    img = f == QImage::Format_Indexed8 ? Image : Image.convertToFormat(QImage::Format_Indexed8);
    const QList<QRgb> table = img.colorTable();
    // Indexes past the colour table (the image format allows them) become black entries.
    int maxIndex = 0;
    for (int y = 0; y < img.height(); ++y) {
      const uchar* s = img.constScanLine(y);
      for (int x = 0; x < img.width(); ++x)
        maxIndex = std::max<int>(maxIndex, s[x]);
    }
    // The size is max(min(table size, 256), maxIndex + 1), never above 256. Example: 4 table
    // colours with a pixel of index 9 give 10 entries, with 4..9 black.
    std::vector<TPaletteEntry> entries(
        std::size_t(std::max<qsizetype>(std::min<qsizetype>(table.size(), 256), maxIndex + 1)));
    for (qsizetype i = 0; i < table.size() && i < 256; ++i)
      entries[std::size_t(i)] =
          TPaletteEntry{std::uint8_t(qRed(table[i])), std::uint8_t(qGreen(table[i])),
                        std::uint8_t(qBlue(table[i])), 0};
    // The palette is set before the format, so SetPixelFormat does not install DefaultPalette. The
    // bitmap is still empty, so the conversion copies nothing.
    result.SetPalette(TPalette(std::move(entries)));
    result.SetPixelFormat(pf8bit);
  } else if (f == QImage::Format_Grayscale8 || f == QImage::Format_Grayscale16) {
    // Grayscale16 is brought down to 8 bits, so both gray formats fit the 256-entry identity
    // palette.
    img = Image.convertToFormat(QImage::Format_Grayscale8);
    std::vector<TPaletteEntry> entries(256);
    for (int i = 0; i < 256; ++i)
      entries[std::size_t(i)] = TPaletteEntry{std::uint8_t(i), std::uint8_t(i), std::uint8_t(i), 0};
    result.SetPalette(TPalette(std::move(entries)));
    result.SetPixelFormat(pf8bit);
  } else if (Image.hasAlphaChannel()) {
    img = Image.convertToFormat(QImage::Format_ARGB32);
    result.SetPixelFormat(pf32bit);
    result.SetAlphaFormat(afDefined);
  } else {
    img = Image.convertToFormat(QImage::Format_BGR888);
    result.SetPixelFormat(pf24bit);
  }
  if (img.isNull())
    throw EOutOfMemory(QStringLiteral("Out of memory while converting an image"));
  // The size is set after the format, so the stride matches. Rows are copied one at a time, width
  // times pixel size bytes each, because the QImage stride may differ from Stride().
  result.SetSize(img.width(), img.height());
  const std::size_t n = std::size_t(img.width()) * std::size_t(result.BytesPerPixel());
  for (int y = 0; y < result.Height(); ++y)
    std::memcpy(result.ScanLine(y), img.constScanLine(y), n);
  // As with loading, only a complete result replaces this bitmap.
  Swap(result);
}

QImage TBitmap::ToQImage() const {
  if (Empty())
    return QImage();
  QImage::Format format = QImage::Format_BGR888;
  if (FPixelFormat == pf8bit)
    format = QImage::Format_Indexed8;
  else if (FPixelFormat == pf32bit)
    format = FAlphaFormat == afDefined ? QImage::Format_ARGB32 : QImage::Format_RGB32;
  QImage img(FWidth, FHeight, format);
  if (img.isNull())
    throw EOutOfMemory(QStringLiteral("Out of memory while converting a bitmap"));
  const std::size_t n = std::size_t(FWidth) * std::size_t(BytesPerPixel());
  int maxIndex = 0;
  for (int y = 0; y < FHeight; ++y) {
    const std::uint8_t* s = ScanLine(y);
    uchar* d = img.scanLine(y);
    std::memcpy(d, s, n);
    if (FPixelFormat == pf8bit) {
      for (int x = 0; x < FWidth; ++x)
        maxIndex = std::max<int>(maxIndex, s[x]);
    } else if (format == QImage::Format_RGB32) {
      for (int x = 0; x < FWidth; ++x)
        d[4 * x + 3] = 0xFF;
    }
  }
  if (FPixelFormat == pf8bit) {
    // The colour table is sized to cover every index the pixels use; indexes past the palette read
    // as black.
    QList<QRgb> table(std::max(FPalette.Count(), maxIndex + 1), qRgb(0, 0, 0));
    for (int i = 0; i < FPalette.Count(); ++i) {
      const TPaletteEntry& e = FPalette.Entries()[std::size_t(i)];
      table[i] = qRgb(e.peRed, e.peGreen, e.peBlue);
    }
    img.setColorTable(table);
  }
  return img;
}

const TPalette& TBitmap::DefaultPalette() {
  // A function-local static is initialised once, safely across threads, on first use. It holds 216
  // cube entries plus 40 grays, 256 in all.
  static const TPalette palette = [] {
    std::vector<TPaletteEntry> entries;
    entries.reserve(256);
    for (int r = 0; r < 6; ++r)
      for (int g = 0; g < 6; ++g)
        for (int b = 0; b < 6; ++b)
          entries.push_back(
              TPaletteEntry{std::uint8_t(51 * r), std::uint8_t(51 * g), std::uint8_t(51 * b), 0});
    for (int i = 1; i <= 40; ++i) {
      // Spreads 40 levels evenly between 0 and 255, ends excluded. Example: i = 1 gives 275 / 41 =
      // 6 and i = 40 gives 10220 / 41 = 249.
      const auto v = std::uint8_t((i * 255 + 20) / 41);
      entries.push_back(TPaletteEntry{v, v, v, 0});
    }
    return TPalette(std::move(entries));
  }();
  return palette;
}
