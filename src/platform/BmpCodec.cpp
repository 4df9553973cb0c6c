#include "BmpCodec.h"

#include "Errors.h"
#include "FileUtils.h"
#include "Graphics.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::uint32_t BI_RGB = 0;
constexpr std::uint32_t BI_RLE8 = 1;
constexpr std::uint32_t BI_RLE4 = 2;
constexpr std::uint32_t BI_BITFIELDS = 3;

constexpr int FileHeaderSize = 14;
constexpr int CoreHeaderSize = 12;
constexpr int InfoHeaderSize = 40;
constexpr int V4HeaderSize = 108;

// RLE images may expand this far beyond their compressed data (see BmpCodec.h).
constexpr std::int64_t RleFreePixels = std::int64_t(1) << 24;
constexpr std::int64_t RlePixelsPerByte = 256;

[[noreturn]] void Invalid(const QString& Reason) {
  throw EInvalidGraphic(QStringLiteral("Bitmap image is not valid: ") + Reason);
}

// The bytes of a BMP file, or of its first part (Data) when only the headers and the palette
// are read from the file so far; Size() is the size of the whole file.
class TByteReader {
public:
  explicit TByteReader(const QByteArray& Data)
      : FData(reinterpret_cast<const std::uint8_t*>(Data.constData())),
        FAvailable(std::size_t(Data.size())), FSize(FAvailable) {}
  TByteReader(const QByteArray& Head, std::size_t FileSize)
      : FData(reinterpret_cast<const std::uint8_t*>(Head.constData())),
        FAvailable(std::size_t(Head.size())), FSize(FileSize) {}
  std::size_t Size() const { return FSize; }
  std::size_t Available() const { return FAvailable; }
  const std::uint8_t* At(std::size_t Offset) const { return FData + Offset; }
  std::uint16_t U16(std::size_t Offset) const {
    Need(Offset, 2);
    return std::uint16_t(FData[Offset] | (FData[Offset + 1] << 8));
  }
  std::uint32_t U32(std::size_t Offset) const {
    Need(Offset, 4);
    return std::uint32_t(FData[Offset]) | (std::uint32_t(FData[Offset + 1]) << 8) |
           (std::uint32_t(FData[Offset + 2]) << 16) | (std::uint32_t(FData[Offset + 3]) << 24);
  }
  std::int32_t I32(std::size_t Offset) const { return std::int32_t(U32(Offset)); }

private:
  void Need(std::size_t Offset, std::size_t Count) const {
    if (Offset > FAvailable || FAvailable - Offset < Count)
      Invalid(QStringLiteral("the file is too short for its headers (%1 bytes)").arg(FSize));
  }
  const std::uint8_t* FData;
  std::size_t FAvailable;
  std::size_t FSize;
};

// One colour channel of a bit-field pixel: value = (pixel & Mask) >> Shift, scaled to 0..255.
struct TChannel {
  std::uint32_t Mask = 0;
  int Shift = 0;
  int Bits = 0;

  explicit TChannel(std::uint32_t AMask = 0) : Mask(AMask) {
    if (!Mask)
      return;
    while (!((Mask >> Shift) & 1))
      ++Shift;
    const std::uint32_t v = Mask >> Shift;
    if (v & (v + 1)) // bits not contiguous
      Invalid(QStringLiteral("the colour mask %1 is not one run of bits")
                  .arg(Mask, 8, 16, QLatin1Char('0')));
    while (Bits < 32 && ((v >> Bits) & 1))
      ++Bits;
  }
  std::uint8_t Get(std::uint32_t Pixel) const {
    if (!Mask)
      return 0;
    const std::uint64_t v = (Pixel & Mask) >> Shift;
    if (Bits == 8)
      return std::uint8_t(v);
    const std::uint64_t max = (std::uint64_t(1) << Bits) - 1;
    return std::uint8_t((v * 255 + max / 2) / max);
  }
};

struct TLayout {
  int Width = 0;
  int Height = 0;
  bool TopDown = false;
  int BitCount = 0;
  std::uint32_t Compression = BI_RGB;
  std::uint32_t Masks[4] = {0, 0, 0, 0}; // red, green, blue, alpha
  int PaletteCount = 0;
  std::size_t PaletteOffset = 0;
  int PaletteEntrySize = 4;
  std::size_t PixelOffset = 0;
  std::size_t PixelBytes = 0; // bytes of pixel data to decode
};

// The fields of the file header and the bitmap header that locating the palette and the pixels
// needs; the image's size, depth and compression go into the layout.
struct THeader {
  std::uint32_t Size = 0;        // of the bitmap header, which tells its kind
  std::uint32_t PixelOffset = 0; // where the file header says the pixel data starts
  std::uint32_t ColorsUsed = 0;  // 0: as many as the depth allows
  std::uint32_t ImageSize = 0;   // bytes of pixel data; 0 when not given
};

// The signature, the kind of bitmap header and the image's dimensions and depth.
THeader ReadHeader(const TByteReader& In, TLayout& L) {
  THeader H;
  const std::size_t n = In.Size();
  if (n < 2 || In.At(0)[0] != 'B' || In.At(0)[1] != 'M')
    Invalid(QStringLiteral("the file does not start with \"BM\""));
  H.PixelOffset = In.U32(10);
  H.Size = In.U32(FileHeaderSize);
  switch (H.Size) {
  case 12:
  case 40:
  case 52:
  case 56:
  case 108:
  case 124:
    break;
  default:
    Invalid(QStringLiteral("unsupported header size %1").arg(H.Size));
  }
  if (n - FileHeaderSize < H.Size)
    Invalid(QStringLiteral("the file is too short for its headers (%1 bytes)").arg(n));

  std::int64_t width = 0, height = 0;
  int planes = 0;
  if (H.Size == CoreHeaderSize) {
    width = In.U16(18);
    height = In.U16(20);
    planes = In.U16(22);
    L.BitCount = In.U16(24);
    L.PaletteEntrySize = 3;
  } else {
    width = In.I32(18);
    height = In.I32(22);
    planes = In.U16(26);
    L.BitCount = In.U16(28);
    L.Compression = In.U32(30);
    H.ImageSize = In.U32(34);
    H.ColorsUsed = In.U32(46);
  }
  if (planes != 1)
    Invalid(QStringLiteral("the number of planes is %1, not 1").arg(planes));
  if (width < 0)
    Invalid(QStringLiteral("negative width %1").arg(width));
  if (height < 0) {
    L.TopDown = true;
    height = -height;
  }
  if (width > MaxBmpDimension || height > MaxBmpDimension)
    Invalid(QStringLiteral("the image size %1 x %2 is too large").arg(width).arg(height));
  L.Width = int(width);
  L.Height = int(height);

  const int bpp = L.BitCount;
  const bool coreDepth = bpp == 1 || bpp == 4 || bpp == 8 || bpp == 24;
  if (!(coreDepth || (H.Size != CoreHeaderSize && (bpp == 16 || bpp == 32))))
    Invalid(QStringLiteral("%1 bits per pixel are not supported").arg(bpp));
  return H;
}

// The compression and, for bit fields, the colour masks (the standard ones for uncompressed 16
// and 32 bits). Returns where the palette starts: after the bitmap header and the masks that
// follow an INFO header.
std::size_t ReadCompression(const TByteReader& In, const THeader& H, TLayout& L) {
  const int bpp = L.BitCount;
  std::size_t paletteOffset = FileHeaderSize + H.Size;
  switch (L.Compression) {
  case BI_RGB:
    if (bpp == 16) {
      L.Masks[0] = 0x7C00;
      L.Masks[1] = 0x03E0;
      L.Masks[2] = 0x001F;
    } else if (bpp == 32) {
      L.Masks[0] = 0x00FF0000;
      L.Masks[1] = 0x0000FF00;
      L.Masks[2] = 0x000000FF;
    }
    break;
  case BI_RLE8:
  case BI_RLE4:
    if (bpp != (L.Compression == BI_RLE8 ? 8 : 4))
      Invalid(QStringLiteral("RLE%1 compression with %2 bits per pixel")
                  .arg(L.Compression == BI_RLE8 ? 8 : 4)
                  .arg(bpp));
    if (L.TopDown)
      Invalid(QStringLiteral("an RLE image cannot be stored top-down"));
    break;
  case BI_BITFIELDS: {
    if (bpp != 16 && bpp != 32)
      Invalid(QStringLiteral("bit-field compression with %1 bits per pixel").arg(bpp));
    // An INFO header is followed by three masks; later headers hold them (and alpha) inside.
    const std::size_t maskOffset = FileHeaderSize + InfoHeaderSize;
    for (int i = 0; i < 3; ++i)
      L.Masks[i] = In.U32(maskOffset + 4 * i);
    if (H.Size >= 56)
      L.Masks[3] = In.U32(maskOffset + 12);
    if (H.Size == InfoHeaderSize)
      paletteOffset += 12;
    const std::uint32_t limit = bpp == 16 ? 0xFFFFu : 0xFFFFFFFFu;
    std::uint32_t seen = 0;
    for (std::uint32_t m : L.Masks) {
      if ((m & ~limit) || (m & seen))
        Invalid(QStringLiteral("the colour masks overlap or exceed %1 bits").arg(bpp));
      seen |= m;
      TChannel check(m);
    }
    break;
  }
  default:
    Invalid(QStringLiteral("compression %1 is not supported").arg(L.Compression));
  }
  return paletteOffset;
}

// The palette of a depth up to 8 bits, which starts at Offset. Returns where it ends (Offset
// itself when there is none).
std::size_t LocatePalette(const TByteReader& In, const THeader& H, std::size_t Offset, TLayout& L) {
  const int bpp = L.BitCount;
  if (bpp > 8)
    return Offset;
  const std::uint32_t maxEntries = 1u << bpp;
  if (H.ColorsUsed > maxEntries)
    Invalid(QStringLiteral("a palette of %1 entries is larger than %2 bits per pixel allow")
                .arg(H.ColorsUsed)
                .arg(bpp));
  std::uint32_t count = H.ColorsUsed ? H.ColorsUsed : maxEntries;
  // Core files imply a full palette, but short ones exist; their offset tells the truth.
  if (H.Size == CoreHeaderSize && H.PixelOffset > Offset && (H.PixelOffset - Offset) / 3 < count)
    count = std::max<std::uint32_t>(1, (H.PixelOffset - Offset) / 3);
  L.PaletteCount = int(count);
  L.PaletteOffset = Offset;
  const std::size_t paletteEnd = Offset + std::size_t(count) * L.PaletteEntrySize;
  if (paletteEnd > In.Size())
    Invalid(
        QStringLiteral("the palette of %1 entries extends past the end of the file").arg(count));
  return paletteEnd;
}

// Where the pixel data lies (after the palette, inside the file) and how many of its bytes are
// decoded: all the rows of an uncompressed image, which must be there in full; the given or the
// remaining bytes of an RLE image, which may not stand for more pixels than the limit allows.
void LocatePixels(const TByteReader& In, const THeader& H, std::size_t PaletteEnd, TLayout& L) {
  const std::size_t n = In.Size();
  if (H.PixelOffset < PaletteEnd)
    Invalid(QStringLiteral("the pixel data offset %1 points into the headers").arg(H.PixelOffset));
  if (H.PixelOffset > n)
    Invalid(QStringLiteral("the pixel data offset %1 lies beyond the end of the file (%2 bytes)")
                .arg(H.PixelOffset)
                .arg(n));
  L.PixelOffset = H.PixelOffset;
  const std::size_t available = n - H.PixelOffset;

  if (L.Compression == BI_RLE8 || L.Compression == BI_RLE4) {
    if (H.ImageSize > available)
      Invalid(QStringLiteral("the pixel data is shorter than the header claims (%1 of %2 bytes)")
                  .arg(available)
                  .arg(H.ImageSize));
    L.PixelBytes = H.ImageSize ? H.ImageSize : available;
    const std::int64_t pixels = std::int64_t(L.Width) * L.Height;
    if (pixels >
        std::max<std::int64_t>(RleFreePixels, RlePixelsPerByte * std::int64_t(L.PixelBytes)))
      Invalid(QStringLiteral("an image of %1 x %2 pixels cannot come from %3 bytes of RLE data")
                  .arg(L.Width)
                  .arg(L.Height)
                  .arg(L.PixelBytes));
  } else {
    const std::int64_t rowBytes = (std::int64_t(L.Width) * L.BitCount + 31) / 32 * 4;
    const std::int64_t needed = rowBytes * L.Height;
    if (needed > std::int64_t(available))
      Invalid(QStringLiteral("the pixel data is shorter than the header claims (%1 of %2 bytes)")
                  .arg(available)
                  .arg(needed));
    L.PixelBytes = std::size_t(needed);
  }
}

// Every header field checked, in the order above, before anything is allocated.
TLayout ParseHeaders(const TByteReader& In) {
  TLayout L;
  const THeader header = ReadHeader(In, L);
  const std::size_t paletteOffset = ReadCompression(In, header, L);
  const std::size_t paletteEnd = LocatePalette(In, header, paletteOffset, L);
  LocatePixels(In, header, paletteEnd, L);
  return L;
}

[[noreturn]] void IndexBeyondPalette(int Index, int Count) {
  Invalid(
      QStringLiteral("pixel index %1 lies beyond the palette of %2 entries").arg(Index).arg(Count));
}

// Decodes BI_RLE8 / BI_RLE4 into the zeroed pf8bit Target. Rows are counted bottom-up.
void DecodeRle(const std::uint8_t* Data, std::size_t Size, bool Rle4, int PaletteCount,
               TBitmap& Target) {
  const int w = Target.Width();
  const int h = Target.Height();
  int x = 0, y = 0;
  std::size_t pos = 0;
  auto put = [&](int Index) {
    if (Index >= PaletteCount)
      IndexBeyondPalette(Index, PaletteCount);
    Target.ScanLine(h - 1 - y)[x++] = std::uint8_t(Index);
  };
  auto startRun = [&](int Count) {
    if (y >= h)
      Invalid(QStringLiteral("RLE data continues past the last row"));
    if (Count > w - x)
      Invalid(QStringLiteral("an RLE run passes the end of row %1").arg(y));
  };
  for (;;) {
    if (Size - pos < 2) {
      // Some writers close the last row with an end-of-line and omit the end marker.
      if (y >= h)
        return;
      Invalid(QStringLiteral("the RLE data ends before the end of the image"));
    }
    const int count = Data[pos];
    const int value = Data[pos + 1];
    pos += 2;
    if (count > 0) {
      startRun(count);
      for (int i = 0; i < count; ++i)
        put(Rle4 ? ((i & 1) ? value & 0x0F : value >> 4) : value);
      continue;
    }
    switch (value) {
    case 0: // end of line
      if (y >= h)
        Invalid(QStringLiteral("RLE data continues past the last row"));
      x = 0;
      ++y;
      break;
    case 1: // end of bitmap
      return;
    case 2: { // delta
      if (Size - pos < 2)
        Invalid(QStringLiteral("the RLE data ends inside a delta"));
      const int dx = Data[pos];
      const int dy = Data[pos + 1];
      pos += 2;
      if (dx > w - x || dy > h - y)
        Invalid(QStringLiteral("an RLE delta moves past the image"));
      x += dx;
      y += dy;
      break;
    }
    default: { // absolute run of `value` pixels, padded to a 16-bit boundary
      const int bytes = Rle4 ? (value + 1) / 2 : value;
      if (Size - pos < std::size_t(bytes))
        Invalid(QStringLiteral("the RLE data ends inside an absolute run"));
      startRun(value);
      for (int i = 0; i < value; ++i) {
        const int b = Data[pos + (Rle4 ? i / 2 : i)];
        put(Rle4 ? ((i & 1) ? b & 0x0F : b >> 4) : b);
      }
      pos += std::size_t(std::min<std::size_t>(std::size_t(bytes + (bytes & 1)), Size - pos));
      break;
    }
    }
  }
}

void DecodeRows(const TByteReader& In, const TLayout& L, TBitmap& Target) {
  const int w = L.Width;
  const std::size_t rowBytes = (std::size_t(w) * L.BitCount + 31) / 32 * 4;
  const TChannel red(L.Masks[0]), green(L.Masks[1]), blue(L.Masks[2]), alpha(L.Masks[3]);
  const bool raw32 = L.BitCount == 32 && L.Masks[0] == 0x00FF0000 && L.Masks[1] == 0x0000FF00 &&
                     L.Masks[2] == 0x000000FF && (L.Masks[3] == 0 || L.Masks[3] == 0xFF000000);
  const int count = L.PaletteCount;
  for (int fileRow = 0; fileRow < L.Height; ++fileRow) {
    const std::uint8_t* s = In.At(L.PixelOffset + fileRow * rowBytes);
    std::uint8_t* d = Target.ScanLine(L.TopDown ? fileRow : L.Height - 1 - fileRow);
    switch (L.BitCount) {
    case 1:
    case 4: {
      const int bpp = L.BitCount;
      const int perByte = 8 / bpp;
      const int mask = (1 << bpp) - 1;
      for (int x = 0; x < w; ++x) {
        const int shift = 8 - bpp * (x % perByte + 1);
        const int index = (s[x / perByte] >> shift) & mask;
        if (index >= count)
          IndexBeyondPalette(index, count);
        d[x] = std::uint8_t(index);
      }
      break;
    }
    case 8:
      if (count < 256) {
        for (int x = 0; x < w; ++x)
          if (s[x] >= count)
            IndexBeyondPalette(s[x], count);
      }
      std::memcpy(d, s, std::size_t(w));
      break;
    case 24:
      std::memcpy(d, s, std::size_t(w) * 3);
      break;
    case 16:
    case 32: {
      if (raw32) {
        std::memcpy(d, s, std::size_t(w) * 4);
        break;
      }
      const int outBytes = Target.BytesPerPixel();
      for (int x = 0; x < w; ++x) {
        const std::uint32_t px = L.BitCount == 16 ? std::uint32_t(s[2 * x] | (s[2 * x + 1] << 8))
                                                  : std::uint32_t(s[4 * x]) |
                                                        (std::uint32_t(s[4 * x + 1]) << 8) |
                                                        (std::uint32_t(s[4 * x + 2]) << 16) |
                                                        (std::uint32_t(s[4 * x + 3]) << 24);
        std::uint8_t* p = d + outBytes * x;
        p[0] = blue.Get(px);
        p[1] = green.Get(px);
        p[2] = red.Get(px);
        if (outBytes == 4)
          p[3] = alpha.Get(px);
      }
      break;
    }
    }
  }
}

// Target := an empty image of the file's size, format and palette, ready for its rows.
void PrepareTarget(const TByteReader& In, const TLayout& L, TBitmap& Target) {
  Target.Assign(nullptr);
  if (L.BitCount <= 8) {
    std::vector<TPaletteEntry> entries(std::size_t(L.PaletteCount));
    for (int i = 0; i < L.PaletteCount; ++i) {
      const std::uint8_t* e = In.At(L.PaletteOffset + std::size_t(i) * L.PaletteEntrySize);
      entries[std::size_t(i)] = TPaletteEntry{e[2], e[1], e[0], 0};
    }
    Target.SetPalette(TPalette(std::move(entries)));
    Target.SetPixelFormat(pf8bit);
  } else if (L.BitCount == 24 || (L.BitCount == 16 && L.Masks[3] == 0)) {
    Target.SetPixelFormat(pf24bit);
  } else {
    Target.SetPixelFormat(pf32bit);
    Target.SetAlphaFormat(L.Masks[3] ? afDefined : afIgnored);
  }
  Target.SetSize(L.Width, L.Height);
}

// Bytes read from a file before its headers are parsed: more than the largest header with its
// masks and a full palette.
constexpr qint64 HeadBytes = 4096;

void PutU16(QByteArray& Out, std::uint16_t V) {
  Out.append(char(V & 0xFF));
  Out.append(char(V >> 8));
}

void PutU32(QByteArray& Out, std::uint32_t V) {
  for (int i = 0; i < 4; ++i)
    Out.append(char((V >> (8 * i)) & 0xFF));
}

// The rows of an uncompressed 8, 24 or 32-bit image read from the open file Handle straight into
// Target's rows (prepared for L), left as DecodeRows leaves them: padding zero, every index
// inside the palette.
void ReadRowsInPlace(int Handle, const QString& FileName, const TLayout& L, TBitmap& Target) {
  const std::size_t rowBytes = std::size_t(Target.Stride());
  int fileRow = 0;
  while (fileRow < L.Height) {
    iovec rows[256];
    int count = 0;
    for (; count < 256 && fileRow + count < L.Height; ++count) {
      const int r = fileRow + count;
      rows[count].iov_base = Target.ScanLine(L.TopDown ? r : L.Height - 1 - r);
      rows[count].iov_len = rowBytes;
    }
    const off_t offset = off_t(L.PixelOffset + std::size_t(fileRow) * rowBytes);
    const std::size_t wanted = std::size_t(count) * rowBytes;
    std::size_t got = 0;
    while (got < wanted) {
      // Resume after a short read inside the batch.
      std::size_t skip = got;
      int first = 0;
      while (skip >= rows[first].iov_len) {
        skip -= rows[first].iov_len;
        ++first;
      }
      iovec part[256];
      for (int i = first; i < count; ++i)
        part[i - first] = rows[i];
      part[0].iov_base = static_cast<char*>(part[0].iov_base) + skip;
      part[0].iov_len -= skip;
      const ssize_t n = preadv(Handle, part, count - first, offset + off_t(got));
      if (n < 0 && errno == EINTR)
        continue;
      if (n < 0)
        throw EReadError(
            QStringLiteral("Cannot read file \"%1\". %2").arg(FileName, SystemErrorText(errno)));
      if (n == 0) // the file became shorter than it was when its size was checked
        Invalid(QStringLiteral("the pixel data is shorter than the header claims"));
      got += std::size_t(n);
    }
    fileRow += count;
  }
  // The file's row padding may hold anything; the bitmap's is zero.
  const std::size_t used = std::size_t(L.Width) * Target.BytesPerPixel();
  if (used < rowBytes)
    for (int y = 0; y < L.Height; ++y)
      std::memset(Target.ScanLine(y) + used, 0, rowBytes - used);
  // In the order of the file, so that the first index past the palette is the one reported.
  if (L.BitCount == 8 && L.PaletteCount < 256)
    for (int r = 0; r < L.Height; ++r) {
      const std::uint8_t* row = Target.ScanLine(L.TopDown ? r : L.Height - 1 - r);
      for (int x = 0; x < L.Width; ++x)
        if (row[x] >= L.PaletteCount)
          IndexBeyondPalette(row[x], L.PaletteCount);
    }
}

} // namespace

void ReadBmp(const QByteArray& Data, TBitmap& Target) {
  const TByteReader in(Data);
  const TLayout L = ParseHeaders(in);
  PrepareTarget(in, L, Target);
  if (Target.Empty())
    return;
  if (L.Compression == BI_RLE8 || L.Compression == BI_RLE4)
    DecodeRle(in.At(L.PixelOffset), L.PixelBytes, L.Compression == BI_RLE4, L.PaletteCount, Target);
  else
    DecodeRows(in, L, Target);
}

void ReadBmpFile(const QString& FileName, TBitmap& Target) {
  QFile file(FileName);
  if (!file.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
    throw EFOpenError(
        QStringLiteral("Cannot open file \"%1\". %2").arg(FileName, file.errorString()));
  const auto readError = [&] {
    throw EReadError(
        QStringLiteral("Cannot read file \"%1\". %2").arg(FileName, file.errorString()));
  };
  const auto decodeWholeFile = [&] {
    if (!file.seek(0))
      readError();
    const QByteArray data = file.readAll();
    if (file.error() != QFileDevice::NoError)
      readError();
    ReadBmp(data, Target);
  };
  const qint64 size = file.size();
  // Headers and palette take less than 2 KiB; the rest is pixel data.
  const QByteArray head = file.read(std::min<qint64>(std::max<qint64>(size, 0), HeadBytes));
  if (file.error() != QFileDevice::NoError)
    readError();
  if (size <= 0 || head.size() != std::min<qint64>(size, HeadBytes)) {
    decodeWholeFile(); // not a plain file, or one that changes while it is read
    return;
  }
  const TByteReader in(head, std::size_t(size));
  const TLayout L = ParseHeaders(in);
  // Uncompressed rows of 8, 24 or 32 bits are laid out as the bitmap's own (rows padded to 4
  // bytes): they are read from the file straight into their rows. Everything else is decoded
  // from the whole file.
  if (L.Compression != BI_RGB || (L.BitCount != 8 && L.BitCount != 24 && L.BitCount != 32)) {
    decodeWholeFile();
    return;
  }
  PrepareTarget(in, L, Target);
  if (Target.Empty())
    return;
  ReadRowsInPlace(file.handle(), FileName, L, Target);
}

namespace {

// The palette a file of Source holds: an 8-bit bitmap's own, padded with black entries when
// pixels index past it (the file would be unreadable otherwise; a full palette needs no look at
// the pixels).
std::vector<TPaletteEntry> FilePalette(const TBitmap& Source) {
  std::vector<TPaletteEntry> palette;
  if (Source.PixelFormat() != pf8bit)
    return palette;
  palette = Source.Palette().Entries();
  if (palette.size() < std::size_t(TPalette::MaxEntries)) {
    int maxIndex = 0;
    for (int y = 0; y < Source.Height(); ++y) {
      const std::uint8_t* s = Source.ScanLine(y);
      for (int x = 0; x < Source.Width(); ++x)
        maxIndex = std::max<int>(maxIndex, s[x]);
    }
    if (maxIndex >= int(palette.size()))
      palette.resize(std::size_t(maxIndex) + 1);
  }
  return palette;
}

} // namespace

bool BmpLayoutFixed(const TBitmap& Source) {
  return Source.PixelFormat() != pf8bit ||
         Source.Palette().Entries().size() >= std::size_t(TPalette::MaxEntries);
}

TBmpLayout BmpLayout(const TBitmap& Source) {
  const int w = Source.Width();
  const int h = Source.Height();
  const int bpp = Source.BitsPerPixel();
  const bool v4 = Source.PixelFormat() == pf32bit && Source.AlphaFormat() == afDefined;
  const int headerSize = v4 ? V4HeaderSize : InfoHeaderSize;

  const std::vector<TPaletteEntry> palette = FilePalette(Source);
  const std::int64_t rowBytes = (std::int64_t(w) * bpp + 31) / 32 * 4;
  const std::int64_t imageBytes = rowBytes * h;
  const std::int64_t offBits = FileHeaderSize + headerSize + 4 * std::int64_t(palette.size());
  const std::int64_t fileSize = offBits + imageBytes;
  if (fileSize > std::int64_t(0x7FFFFFFF))
    throw EInvalidGraphic(
        QStringLiteral("A bitmap of %1 x %2 pixels is too large for a BMP file").arg(w).arg(h));

  TBmpLayout layout;
  QByteArray& out = layout.Head;
  out.reserve(qsizetype(offBits));
  out.append("BM", 2);
  PutU32(out, std::uint32_t(fileSize));
  PutU32(out, 0);
  PutU32(out, std::uint32_t(offBits));
  PutU32(out, std::uint32_t(headerSize));
  PutU32(out, std::uint32_t(w));
  PutU32(out, std::uint32_t(h)); // positive: bottom-up
  PutU16(out, 1);
  PutU16(out, std::uint16_t(bpp));
  PutU32(out, v4 ? BI_BITFIELDS : BI_RGB);
  PutU32(out, std::uint32_t(imageBytes));
  PutU32(out, 0); // pixels per metre
  PutU32(out, 0);
  PutU32(out, std::uint32_t(palette.size()));
  PutU32(out, 0);
  if (v4) {
    PutU32(out, 0x00FF0000);
    PutU32(out, 0x0000FF00);
    PutU32(out, 0x000000FF);
    PutU32(out, 0xFF000000);
    PutU32(out, 0x73524742); // 'sRGB'
    out.append(V4HeaderSize - 60, '\0');
  }
  for (const TPaletteEntry& e : palette) {
    out.append(char(e.peBlue));
    out.append(char(e.peGreen));
    out.append(char(e.peRed));
    out.append('\0');
  }
  layout.RowBytes = std::size_t(rowBytes);
  layout.Used = std::size_t(w) * Source.BytesPerPixel();
  layout.Height = h;
  return layout;
}

TBmpFileWriter::TBmpFileWriter(const QString& FileName)
    : FFile(std::make_unique<TFileReplacement>(FileName)) {}

TBmpFileWriter::~TBmpFileWriter() {
  StopFlusher(); // before the file is closed under it
}

void TBmpFileWriter::RowsFinal(const TBitmap& Source, int Rows) {
  if (!FStarted) {
    if (!BmpLayoutFixed(Source))
      return;
    try {
      FLayout = BmpLayout(Source);
    } catch (const EInvalidGraphic&) {
      return; // Commit raises it, as a save would
    }
    FStarted = true;
  }
  Rows = std::min(Rows, FLayout.Height);
  if (Rows <= FWritten)
    return;
  WriteRows(Source, FWritten, Rows);
  FWritten = Rows;
  // Syncing the file costs about as long as the disk takes to store what it holds, and the
  // system does not store it on its own for many seconds: each band is synced as it comes, on a
  // thread of its own, so that Commit waits for the last band alone.
  std::lock_guard<std::mutex> guard(FLock);
  FFlushWanted = true;
  if (!FFlusher.joinable())
    FFlusher = std::thread([this] { Flush(); });
  FChanged.notify_one();
}

void TBmpFileWriter::Flush() {
  std::unique_lock<std::mutex> guard(FLock);
  for (;;) {
    FChanged.wait(guard, [this] { return FFlushWanted || FStopFlusher; });
    if (FStopFlusher)
      return;
    FFlushWanted = false;
    guard.unlock();
    // An error here comes again from Commit's sync, which reports it.
    ::fdatasync(FFile->Handle());
    guard.lock();
  }
}

void TBmpFileWriter::StopFlusher() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FStopFlusher = true;
    FChanged.notify_one();
  }
  if (FFlusher.joinable())
    FFlusher.join();
}

void TBmpFileWriter::Commit(const TBitmap& Source) {
  StopFlusher();
  const TBmpLayout layout = BmpLayout(Source);
  // Rows written under another layout (the bitmap changed against the promise) are written again.
  if (!FStarted || layout.Head != FLayout.Head || layout.Height != FLayout.Height ||
      layout.RowBytes != FLayout.RowBytes)
    FWritten = 0;
  FLayout = layout;
  FStarted = true;
  WriteRows(Source, FWritten, FLayout.Height);
  FWritten = FLayout.Height;
  WriteRows(Source, -1, -1); // the headers
  // Rows of another layout may have reached past the end.
  const std::int64_t size =
      FLayout.Head.size() + std::int64_t(FLayout.Height) * std::int64_t(FLayout.RowBytes);
  if (::ftruncate(FFile->Handle(), size) != 0)
    RaiseWriteError(errno);
  FFile->Commit();
}

// Rows From..To-1 of Source into their place; From = To = -1: the headers and palette.
void TBmpFileWriter::WriteRows(const TBitmap& Source, int From, int To) {
  static const char zeros[4] = {};
  const std::size_t pad = FLayout.RowBytes - FLayout.Used;
  std::vector<iovec> pieces;
  std::int64_t at = 0;
  if (From < 0) {
    pieces.push_back(
        {const_cast<char*>(FLayout.Head.constData()), std::size_t(FLayout.Head.size())});
  } else {
    if (From >= To || FLayout.Used == 0)
      return;
    at = FLayout.RowOffset(To - 1);
    // Bottom-up: the lowest row first. The bitmap's rows go out as they are, no copy.
    for (int y = To - 1; y >= From; --y) {
      pieces.push_back({const_cast<std::uint8_t*>(Source.ScanLine(y)), FLayout.Used});
      if (pad > 0)
        pieces.push_back({const_cast<char*>(zeros), pad});
    }
  }
  std::size_t next = 0;
  while (next < pieces.size()) {
    const int count = int(std::min<std::size_t>(pieces.size() - next, IOV_MAX));
    const ssize_t n = ::pwritev(FFile->Handle(), pieces.data() + next, count, at);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      RaiseWriteError(n < 0 ? errno : EIO);
    at += n;
    // Past the pieces written whole, into the one written in part.
    std::size_t left = std::size_t(n);
    while (left > 0 && left >= pieces[next].iov_len)
      left -= pieces[next++].iov_len;
    if (left > 0) {
      pieces[next].iov_base = static_cast<char*>(pieces[next].iov_base) + left;
      pieces[next].iov_len -= left;
    }
  }
}

void TBmpFileWriter::RaiseWriteError(int Error) const {
  throw EFCreateError(QStringLiteral("Cannot write file \"%1\". %2")
                          .arg(FFile->FileName(), SystemErrorText(Error)));
}

QByteArray WriteBmp(const TBitmap& Source) {
  const TBmpLayout layout = BmpLayout(Source);
  QByteArray out = layout.Head;
  out.reserve(qsizetype(layout.Head.size() + std::int64_t(layout.RowBytes) * layout.Height));
  if (layout.Used > 0)
    for (int y = layout.Height - 1; y >= 0; --y) {
      out.append(reinterpret_cast<const char*>(Source.ScanLine(y)), qsizetype(layout.Used));
      out.append(qsizetype(layout.RowBytes - layout.Used), '\0');
    }
  return out;
}
