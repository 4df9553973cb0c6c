#pragma once
// Bitmap, palette and canvas: the in-memory image every imaging and matching unit works on.
//
// Memory layout (what ScanLine(y) hands out):
//   - rows are stored top-down: ScanLine(0) is the top row;
//   - each row is contiguous; rows follow each other Stride() bytes apart, where Stride() is the
//     row's byte count rounded up to a multiple of 4 (the BMP and QImage row alignment), so
//     ScanLine(y + 1) == ScanLine(y) + Stride() and Bits() is the whole image;
//   - pf8bit: one byte per pixel, an index into Palette();
//   - pf24bit: three bytes per pixel, B, G, R;
//   - pf32bit: four bytes per pixel, B, G, R, A (a little-endian 0xAARRGGBB word).
// The buffer is aligned to 16 bytes at least (large ones lie on 2 MiB pages, see PageMemory.h);
// with a width that is a multiple of 16 on pf8bit every row is 16-byte aligned.

#include "PageMemory.h"

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class QImage;

// ---- Colour ---------------------------------------------------------------------------------

// 0x00BBGGRR: red in the lowest byte. Signed, as the platform's colour type, so that special
// values such as -1 ("no colour") and clNone fit.
using TColor = std::int32_t;

constexpr TColor clBlack = 0x000000;
constexpr TColor clMaroon = 0x000080;
constexpr TColor clGreen = 0x008000;
constexpr TColor clOlive = 0x008080;
constexpr TColor clNavy = 0x800000;
constexpr TColor clPurple = 0x800080;
constexpr TColor clTeal = 0x808000;
constexpr TColor clGray = 0x808080;
constexpr TColor clSilver = 0xC0C0C0;
constexpr TColor clRed = 0x0000FF;
constexpr TColor clLime = 0x00FF00;
constexpr TColor clYellow = 0x00FFFF;
constexpr TColor clBlue = 0xFF0000;
constexpr TColor clFuchsia = 0xFF00FF;
constexpr TColor clAqua = 0xFFFF00;
constexpr TColor clWhite = 0xFFFFFF;
constexpr TColor clNone = 0x1FFFFFFF;
constexpr TColor clDefault = 0x20000000;

constexpr TColor RGB(std::uint8_t R, std::uint8_t G, std::uint8_t B) {
  return static_cast<TColor>(std::uint32_t(R) | (std::uint32_t(G) << 8) | (std::uint32_t(B) << 16));
}
constexpr std::uint8_t GetRValue(TColor C) {
  return static_cast<std::uint8_t>(C & 0xFF);
}
constexpr std::uint8_t GetGValue(TColor C) {
  return static_cast<std::uint8_t>((C >> 8) & 0xFF);
}
constexpr std::uint8_t GetBValue(TColor C) {
  return static_cast<std::uint8_t>((C >> 16) & 0xFF);
}
// The plain RGB value a colour paints with: the three colour bytes; special values (clNone,
// clDefault, -1) have no system colour behind them here and paint with their low 24 bits.
constexpr TColor ColorToRGB(TColor C) {
  return C & 0xFFFFFF;
}

// ---- Palette --------------------------------------------------------------------------------

enum TPixelFormat { pf8bit, pf24bit, pf32bit };
// pf32bit only: whether the fourth byte is meaningful alpha (afDefined) or carried along
// unchanged and ignored on display (afIgnored).
enum TAlphaFormat { afIgnored, afDefined };

struct TPaletteEntry {
  std::uint8_t peRed = 0;
  std::uint8_t peGreen = 0;
  std::uint8_t peBlue = 0;
  std::uint8_t peFlags = 0;
  friend bool operator==(const TPaletteEntry&, const TPaletteEntry&) = default;
};

// A logical palette of 0 to 256 entries. Immutable and cheap to copy: copies share the entries
// and the nearest-entry lookup, which is built once, on first use, and is safe to use from
// several threads. An empty palette stands for "no palette" (the handle 0 of the platform).
class TPalette {
public:
  static constexpr int MaxEntries = 256;
  static constexpr std::uint16_t Version = 0x300;

  TPalette();
  // More than 256 entries: ERangeError.
  explicit TPalette(std::vector<TPaletteEntry> Entries);

  int Count() const;
  bool Empty() const { return Count() == 0; }
  const std::vector<TPaletteEntry>& Entries() const;
  // ERangeError for an index outside 0..Count()-1.
  const TPaletteEntry& Entry(int Index) const;
  TColor Colors(int Index) const;

  // Index of the entry nearest to the colour (smallest squared distance in RGB), the lowest
  // index among equally near entries; -1 for an empty palette.
  int NearestIndex(std::uint8_t R, std::uint8_t G, std::uint8_t B) const;
  int NearestIndex(TColor Color) const;

  // Same entries (colours and flags).
  friend bool operator==(const TPalette& A, const TPalette& B);
  // True when both are copies of one palette object: equal without comparing entries.
  bool SharesWith(const TPalette& Other) const { return FData == Other.FData; }

private:
  struct TData;
  static const std::shared_ptr<TData>& EmptyData();
  std::shared_ptr<TData> FData;
};

// ---- Rectangle ------------------------------------------------------------------------------

// Right and Bottom are exclusive: the rectangle covers columns Left..Right-1 and rows
// Top..Bottom-1.
struct TRect {
  int Left = 0;
  int Top = 0;
  int Right = 0;
  int Bottom = 0;

  constexpr TRect() = default;
  constexpr TRect(int ALeft, int ATop, int ARight, int ABottom)
      : Left(ALeft), Top(ATop), Right(ARight), Bottom(ABottom) {}
  constexpr int Width() const { return Right - Left; }
  constexpr int Height() const { return Bottom - Top; }
  constexpr bool IsEmpty() const { return Right <= Left || Bottom <= Top; }
  friend constexpr bool operator==(const TRect&, const TRect&) = default;
};

constexpr TRect Rect(int Left, int Top, int Right, int Bottom) {
  return TRect(Left, Top, Right, Bottom);
}
constexpr TRect Bounds(int Left, int Top, int Width, int Height) {
  return TRect(Left, Top, Left + Width, Top + Height);
}
// The common part of two rectangles; an empty rectangle (all zero) when they do not meet.
TRect IntersectRect(const TRect& A, const TRect& B);

// ---- Canvas ---------------------------------------------------------------------------------

enum TBrushStyle { bsSolid, bsClear };
enum TPenStyle { psSolid, psClear };

class TBrush {
public:
  TColor Color() const { return FColor; }
  void SetColor(TColor Value) { FColor = Value; }
  TBrushStyle Style() const { return FStyle; }
  void SetStyle(TBrushStyle Value) { FStyle = Value; }

private:
  TColor FColor = clWhite;
  TBrushStyle FStyle = bsSolid;
};

// One pixel wide.
class TPen {
public:
  TColor Color() const { return FColor; }
  void SetColor(TColor Value) { FColor = Value; }
  TPenStyle Style() const { return FStyle; }
  void SetStyle(TPenStyle Value) { FStyle = Value; }

private:
  TColor FColor = clBlack;
  TPenStyle FStyle = psSolid;
};

class TBitmap;

// Drawing on a bitmap. Every operation clips to the bitmap. Colours are written as follows:
// pf8bit stores the index of the nearest palette entry (TPalette::NearestIndex: ties go to the
// lowest index); pf24bit stores B,G,R; pf32bit stores B,G,R and an alpha byte of 0 when the
// alpha format is afIgnored (as the platform's drawing functions do) and 255 when afDefined.
class TCanvas {
public:
  TCanvas(const TCanvas&) = delete;
  TCanvas& operator=(const TCanvas&) = delete;

  TBrush& Brush() { return FBrush; }
  const TBrush& Brush() const { return FBrush; }
  TPen& Pen() { return FPen; }
  const TPen& Pen() const { return FPen; }

  // The whole bitmap: (0, 0, Width, Height).
  TRect ClipRect() const;

  // Fills the rectangle (clipped) with the brush colour; a clear brush paints nothing.
  void FillRect(const TRect& R);

  // The colour at (X, Y); -1 outside the bitmap. On pf8bit an index beyond the palette reads
  // as black; the alpha byte of pf32bit is not part of the colour.
  TColor Pixels(int X, int Y) const;
  // Outside the bitmap nothing happens.
  void SetPixels(int X, int Y, TColor Color);

  // The platform's rectangle with a one-pixel pen: corners are normalised, the outline covers
  // columns X1..X2-1 and rows Y1..Y2-1 (right and bottom edges exclusive) and the brush fills
  // the inside unless its style is bsClear. With a clear pen the brush fills
  // X1..X2-2 × Y1..Y2-2, one pixel smaller, as the platform does.
  void Rectangle(int X1, int Y1, int X2, int Y2);
  void Rectangle(const TRect& R) { Rectangle(R.Left, R.Top, R.Right, R.Bottom); }

  // Copies pixels of Canvas's bitmap without scaling: the pixel at (Source.Left + i,
  // Source.Top + j) goes to (Dest.Left + i, Dest.Top + j) for every i < min(widths) and
  // j < min(heights) where the source pixel lies inside the source bitmap and the target pixel
  // inside this bitmap; nothing else is written. Formats: when both bitmaps have the same format
  // (and, for pf8bit, the same palette) the bytes are copied unchanged, alpha and indexes
  // included; otherwise every pixel is converted through its colour (to the nearest palette
  // entry on a pf8bit target, with the canvas alpha rule above on a pf32bit target). Source and
  // target may be the same canvas, also overlapping.
  void CopyRect(const TRect& Dest, const TCanvas& Canvas, const TRect& Source);

private:
  friend class TBitmap;
  explicit TCanvas(TBitmap& Owner) : FBitmap(Owner) {}
  void FillClipped(TRect R, TColor Color);

  TBitmap& FBitmap;
  TBrush FBrush;
  TPen FPen;
};

// ---- Bitmap ---------------------------------------------------------------------------------

class TBitmap {
public:
  // The pixel format of a new or emptied bitmap.
  static constexpr TPixelFormat DefaultPixelFormat = pf32bit;
  // Largest pixel buffer a bitmap takes (4 GiB); larger sizes raise EOutOfMemory at once.
  static constexpr std::int64_t MaxBufferBytes = std::int64_t(1) << 32;

  TBitmap();
  // A bitmap of the size and format; new pixels are 0.
  TBitmap(int AWidth, int AHeight, TPixelFormat AFormat = DefaultPixelFormat);
  ~TBitmap();
  TBitmap(const TBitmap&) = delete;
  TBitmap& operator=(const TBitmap&) = delete;

  int Width() const { return FWidth; }
  int Height() const { return FHeight; }
  // True when the bitmap has no pixels (width or height 0).
  bool Empty() const { return FWidth == 0 || FHeight == 0; }
  // Resizing keeps the pixels of the common top-left area; new pixels are 0 (black, or palette
  // index 0). A negative size raises ERangeError.
  void SetSize(int AWidth, int AHeight);
  void SetWidth(int Value) { SetSize(Value, FHeight); }
  void SetHeight(int Value) { SetSize(FWidth, Value); }

  TPixelFormat PixelFormat() const { return FPixelFormat; }
  // Converts the pixels, keeping their colours: pf8bit to pf24bit/pf32bit expands the palette
  // (the palette stays with the bitmap); pf24bit/pf32bit to pf8bit stores the nearest entry of
  // the bitmap's palette, or of DefaultPalette() when it has none; pf24bit to pf32bit adds the
  // canvas alpha byte (0 for afIgnored, 255 for afDefined); pf32bit to pf24bit drops it.
  void SetPixelFormat(TPixelFormat Value);
  int BitsPerPixel() const;
  int BytesPerPixel() const { return BitsPerPixel() / 8; }

  TAlphaFormat AlphaFormat() const { return FAlphaFormat; }
  void SetAlphaFormat(TAlphaFormat Value) { FAlphaFormat = Value; }

  // On pf8bit the palette of the pixel indexes (1 to 256 entries). On pf24bit/pf32bit the
  // palette a later change to pf8bit maps colours onto; empty unless one was set or the bitmap
  // was pf8bit before.
  const TPalette& Palette() const { return FPalette; }
  // Pixels keep their bytes. On pf8bit an empty palette raises EInvalidGraphic.
  void SetPalette(const TPalette& Value);

  // Raw row y (0 = top); ERangeError outside 0..Height-1.
  std::uint8_t* ScanLine(int Y);
  const std::uint8_t* ScanLine(int Y) const;
  // Bytes from one row to the next.
  int Stride() const { return FStride; }
  // All rows; nullptr when empty.
  std::uint8_t* Bits() { return FBits.get(); }
  const std::uint8_t* Bits() const { return FBits.get(); }
  static int BytesPerLine(int AWidth, TPixelFormat AFormat);

  // Copy of size, pixel format, alpha format, palette and pixels; nullptr empties the bitmap
  // (size 0 x 0, DefaultPixelFormat, no palette). The canvas's pen and brush stay.
  void Assign(const TBitmap* Source);
  // Exchanges the images (size, formats, palette, pixels) of two bitmaps without copying
  // pixels; canvases stay with their bitmaps.
  void Swap(TBitmap& Other) noexcept;

  TCanvas& Canvas() { return FCanvas; }
  const TCanvas& Canvas() const { return FCanvas; }

  // BMP files. Reading checks every header field before it allocates and raises
  // EInvalidGraphic ("Bitmap image is not valid: <reason>") for anything it cannot trust; the
  // bitmap is unchanged when reading fails. A missing file raises EFOpenError.
  // 1/4/8-bit files become pf8bit with the palette as stored, 16-bit files pf24bit (pf32bit
  // when they carry an alpha mask), 24-bit pf24bit, 32-bit pf32bit.
  void LoadFromFile(const QString& FileName);
  void LoadFromBytes(const QByteArray& Data);
  // pf8bit is written 8 bits per pixel with its palette, pf24bit and pf32bit as such. The file
  // is written to a temporary file in the target folder and renamed over the target, so an
  // interrupted save never leaves a broken file. EFCreateError when it cannot be written.
  void SaveToFile(const QString& FileName) const;
  QByteArray SaveToBytes() const;

  // Takes a decoded image: indexed and monochrome images become pf8bit with their colour
  // table, 8-bit gray images pf8bit with the identity gray palette (entry i = gray i), images
  // with an alpha channel pf32bit/afDefined (not premultiplied), all others pf24bit. A null
  // image empties the bitmap.
  void AssignQImage(const QImage& Image);
  // A deep copy for display and encoders: pf8bit gives Format_Indexed8, pf24bit
  // Format_BGR888, pf32bit Format_ARGB32 when afDefined and Format_RGB32 (alpha forced to
  // 255) when afIgnored.
  QImage ToQImage() const;

  // The palette that pf24bit/pf32bit bitmaps without a palette of their own are mapped onto
  // when they become pf8bit: the 6x6x6 colour cube (levels 0, 51, ..., 255; entry
  // 36r + 6g + b) followed by 40 grays that the cube lacks.
  static const TPalette& DefaultPalette();

private:
  using TBuffer = TPageBuffer<std::uint8_t>;

  static TBuffer AllocateZeroed(int AWidth, int AHeight, TPixelFormat AFormat, int& AStride);
  void CheckRow(int Y) const;

  int FWidth = 0;
  int FHeight = 0;
  int FStride = 0;
  TPixelFormat FPixelFormat = DefaultPixelFormat;
  TAlphaFormat FAlphaFormat = afIgnored;
  TPalette FPalette;
  TBuffer FBits;
  TCanvas FCanvas;
};
