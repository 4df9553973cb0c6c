#include "cGraphGrayDecode.h"

#include "Errors.h"
#include "cGraphCodec.h"
#include "cGraphLoader.h"
#include "cGraphUtilGray.h"

#include <QFile>
#include <QtEndian>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>
#include <vector>

#include <jerror.h>
#include <jpeglib.h>
#include <libdeflate.h>
#include <png.h>
#include <sys/stat.h>

// libpng and libjpeg report errors by a longjmp out of their callbacks. Each guarded call below
// sets its jump point in a frame of its own that holds no object with a destructor, and the
// callbacks hold none either, so the jump skips nothing; the error is raised as an exception
// once the library call has been left.

namespace {

// Rows decoded between two reports to OnRows.
constexpr int BandRows = 64;
// The most image data (filter bytes included) of a PNG decoded in one piece rather than row by
// row (TPngGrayDecoder::DecodeWhole).
std::size_t PngWholeLimit = std::size_t(16) << 20;
// The warnings of one file that are kept.
constexpr int MaxWarnings = 8;

const QString EndsEarly = QStringLiteral("Unexpected end of file: the image data is incomplete");

// What a library's callbacks leave for the code that called it.
struct RLibraryReport {
  std::jmp_buf Jump;
  char Error[JMSG_LENGTH_MAX + 64] = {};
  bool Truncated = false;
  int WarningCount = 0;
  char Warnings[MaxWarnings][JMSG_LENGTH_MAX] = {};

  void SetError(const char* Text) { std::snprintf(Error, sizeof Error, "%s", Text); }
  void AddWarning(const char* Text) {
    if (WarningCount < MaxWarnings)
      std::snprintf(Warnings[WarningCount++], JMSG_LENGTH_MAX, "%s", Text);
  }
  [[noreturn]] void Raise() const {
    if (Truncated)
      throw EInvalidGraphic(EndsEarly);
    throw EInvalidGraphic(QString::fromLocal8Bit(Error));
  }
  void TakeWarnings(const char* Prefix, QStringList& Into) {
    for (int i = 0; i < WarningCount; ++i)
      Into.append(QString::fromLatin1(Prefix) + QString::fromLocal8Bit(Warnings[i]));
    WarningCount = 0;
  }
};

// A file opened for reading, closed with its owner.
struct TFileHandle {
  std::FILE* File = nullptr;
  std::int64_t Size = 0;

  explicit TFileHandle(const QString& FileName) {
    File = std::fopen(QFile::encodeName(FileName).constData(), "rbe");
    if (!File)
      throw EInvalidGraphic(QStringLiteral("The file cannot be opened: %1")
                                .arg(QString::fromLocal8Bit(std::strerror(errno))));
    struct stat st {};
    if (fstat(fileno(File), &st) == 0)
      Size = st.st_size;
    std::setvbuf(File, nullptr, _IOFBF, 1 << 16);
  }
  ~TFileHandle() {
    if (File)
      std::fclose(File);
  }
  TFileHandle(const TFileHandle&) = delete;
  TFileHandle& operator=(const TFileHandle&) = delete;
};

// The 8-bit level of a 16-bit sample, rounded as the platform's conversions round it.
inline std::uint8_t Level8(unsigned V) {
  return std::uint8_t((V + 128 - ((V + 128) >> 8)) >> 8);
}

inline unsigned Luma(unsigned R, unsigned G, unsigned B) {
  return (54 * R + 184 * G + 18 * B) >> 8;
}

// GrayToRampIndex()[Y] without a table lookup, so that the loops over a row vectorise.
inline std::uint8_t RampIndex(unsigned Y) {
  return std::uint8_t(Y + unsigned(Y != 0) - unsigned(Y == 255));
}

// A row of 8-bit colour pixels of Channels samples (red, green, blue first) to ramp indexes: the
// gray formula of every pixel of a colour file, worth a vectorised copy for each processor.
template <int Channels>
inline void ColourRow(const std::uint8_t* Row, int Count, std::uint8_t* Dst) {
  for (int i = 0; i < Count; ++i, Row += Channels)
    Dst[i] = RampIndex(Luma(Row[0], Row[1], Row[2]));
}

__attribute__((target_clones("avx2", "default"))) void RgbRow(const std::uint8_t* Row, int Count,
                                                              std::uint8_t* Dst) {
  ColourRow<3>(Row, Count, Dst);
}

__attribute__((target_clones("avx2", "default"))) void RgbaRow(const std::uint8_t* Row, int Count,
                                                               std::uint8_t* Dst) {
  ColourRow<4>(Row, Count, Dst);
}

// The identity palette of decoded gray images (flags 0, as the platform's images give it).
TPalette IdentityPalette() {
  std::vector<TPaletteEntry> entries(256);
  for (int i = 0; i < 256; ++i)
    entries[std::size_t(i)] = TPaletteEntry{std::uint8_t(i), std::uint8_t(i), std::uint8_t(i), 0};
  return TPalette(std::move(entries));
}

void Prepare(TBitmap& Target, const TPalette& Palette, int Width, int Height) {
  TBitmap gray;
  gray.SetPalette(Palette);
  gray.SetPixelFormat(pf8bit);
  gray.SetSize(Width, Height);
  Target.Swap(gray);
}

// ---- PNG ------------------------------------------------------------------------------------

void PngError(png_structp Png, png_const_charp Message) {
  auto* report = static_cast<RLibraryReport*>(png_get_error_ptr(Png));
  report->SetError(Message);
  std::longjmp(report->Jump, 1);
}

void PngWarning(png_structp Png, png_const_charp Message) {
  static_cast<RLibraryReport*>(png_get_error_ptr(Png))->AddWarning(Message);
}

void PngRead(png_structp Png, png_bytep Data, png_size_t Length) {
  auto* file = static_cast<std::FILE*>(png_get_io_ptr(Png));
  if (std::fread(Data, 1, Length, file) != Length) {
    auto* report = static_cast<RLibraryReport*>(png_get_error_ptr(Png));
    report->Truncated = !std::ferror(file);
    png_error(Png, "Read error");
  }
}

bool PngReadInfo(png_structp Png, png_infop Info, RLibraryReport& Report) {
  if (setjmp(Report.Jump))
    return false;
  png_read_info(Png, Info);
  return true;
}

bool PngReadRow(png_structp Png, png_bytep Row, RLibraryReport& Report) {
  if (setjmp(Report.Jump))
    return false;
  png_read_row(Png, Row, nullptr);
  return true;
}

// How a PNG's samples become gray bytes (what the platform's reader and ConvertToGray8 make of
// them): a one-channel sample (palette index, gray level, gray of gray+alpha; 16-bit levels
// first rounded to 8 bits) through Table; colour through the gray formula onto the ramp.
struct RPngGray {
  int Channels = 1; // samples per pixel in the row
  int Depth = 8;    // bits per sample
  bool Colour = false;
  std::array<std::uint8_t, 256> Table{};

  // Whether the samples are the gray bytes themselves, so that rows can be read in place.
  bool Identity() const {
    if (Colour || Depth != 8 || Channels != 1)
      return false;
    for (int v = 0; v < 256; ++v)
      if (Table[std::size_t(v)] != v)
        return false;
    return true;
  }

  // Pixels First, First + Step, ... of Dst from the Count pixels of Row.
  void Convert(const std::uint8_t* Row, int Count, std::uint8_t* Dst, int Step) const {
    if (Colour) {
      if (Depth == 8 && Step == 1) {
        if (Channels == 3)
          RgbRow(Row, Count, Dst);
        else
          RgbaRow(Row, Count, Dst);
      } else if (Depth == 8) {
        for (int i = 0; i < Count; ++i, Row += Channels)
          Dst[std::size_t(i) * Step] = RampIndex(Luma(Row[0], Row[1], Row[2]));
      } else {
        for (int i = 0; i < Count; ++i, Row += 2 * Channels)
          Dst[std::size_t(i) * Step] =
              RampIndex(Luma(Level8(Row[0] << 8 | Row[1]), Level8(Row[2] << 8 | Row[3]),
                             Level8(Row[4] << 8 | Row[5])));
      }
      return;
    }
    switch (Depth) {
    case 16:
      for (int i = 0; i < Count; ++i, Row += 2 * Channels)
        Dst[std::size_t(i) * Step] = Table[Level8(Row[0] << 8 | Row[1])];
      break;
    case 8:
      for (int i = 0; i < Count; ++i, Row += Channels)
        Dst[std::size_t(i) * Step] = Table[Row[0]];
      break;
    default: {
      const int perByte = 8 / Depth;
      const unsigned mask = (1u << Depth) - 1;
      for (int i = 0; i < Count; ++i) {
        const int shift = 8 - Depth * (i % perByte + 1);
        Dst[std::size_t(i) * Step] = Table[(Row[i / perByte] >> shift) & mask];
      }
    }
    }
  }
};

// libpng's read and info structures, released with their owner.
struct TPngHandle {
  png_structp Png = nullptr;
  png_infop Info = nullptr;

  explicit TPngHandle(RLibraryReport& Report) {
    Png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &Report, PngError, PngWarning);
    if (Png)
      Info = png_create_info_struct(Png);
    if (!Info) {
      Release();
      throw EOutOfMemory(QStringLiteral("Out of memory"));
    }
  }
  ~TPngHandle() { Release(); }
  TPngHandle(const TPngHandle&) = delete;
  TPngHandle& operator=(const TPngHandle&) = delete;

private:
  void Release() { png_destroy_read_struct(&Png, Info ? &Info : nullptr, nullptr); }
};

class TPngGrayDecoder : public TGrayRowDecoder {
public:
  explicit TPngGrayDecoder(const QString& FileName) : FFile(FileName) {
    Open();
    const png_uint_32 w = png_get_image_width(FPng, FInfo);
    const png_uint_32 h = png_get_image_height(FPng, FInfo);
    const int depth = png_get_bit_depth(FPng, FInfo);
    const int type = png_get_color_type(FPng, FInfo);
    FWidth = int(std::min<png_uint_32>(w, 0x7FFFFFFF));
    FHeight = int(std::min<png_uint_32>(h, 0x7FFFFFFF));
    CheckClaimedImage("png", FWidth, FHeight, FFile.Size, depth, type);
    FInterlaced = png_get_interlace_type(FPng, FInfo) == PNG_INTERLACE_ADAM7;
    FRowBytes = png_get_rowbytes(FPng, FInfo);
    FPixelBytes = std::max(1, png_get_channels(FPng, FInfo) * depth / 8);
    Plan(type, depth, png_get_valid(FPng, FInfo, PNG_INFO_tRNS) != 0);
  }
  void Decode(TBitmap& Target, const std::function<void(int)>& OnRows) override {
    Prepare(Target, FPalette, FWidth, FHeight);
    if (OnRows)
      OnRows(0);
    if (!FInterlaced && DecodeWhole(Target, OnRows))
      return;
    std::vector<std::uint8_t> row(FRowBytes + 16);
    if (!FInterlaced) {
      const bool inPlace = RowsInPlace();
      for (int y = 0; y < FHeight; ++y) {
        if (inPlace) {
          ReadRow(Target.ScanLine(y));
        } else {
          ReadRow(row.data());
          FGray.Convert(row.data(), FWidth, Target.ScanLine(y), 1);
        }
        if (OnRows && ((y + 1) % BandRows == 0 || y + 1 == FHeight))
          OnRows(y + 1);
      }
    } else {
      // Each pass holds every pixel of its rows and columns once: its samples go straight to
      // their places in the gray image.
      for (int pass = 0; pass < 7; ++pass) {
        const int cols = int(PNG_PASS_COLS(png_uint_32(FWidth), pass));
        const int rows = int(PNG_PASS_ROWS(png_uint_32(FHeight), pass));
        if (cols == 0 || rows == 0)
          continue;
        const int x0 = int(PNG_COL_FROM_PASS_COL(0, pass));
        const int dx = 1 << PNG_PASS_COL_SHIFT(pass);
        for (int r = 0; r < rows; ++r) {
          ReadRow(row.data());
          const int y = int(PNG_ROW_FROM_PASS_ROW(png_uint_32(r), pass));
          FGray.Convert(row.data(), cols, Target.ScanLine(y) + x0, dx);
        }
      }
      if (OnRows)
        OnRows(FHeight);
    }
    FReport.TakeWarnings("libpng warning: ", FWarnings);
  }

private:
  // libpng's structures for the file from its start, read up to the image data.
  void Open() {
    FHandle = std::make_unique<TPngHandle>(FReport);
    FPng = FHandle->Png;
    FInfo = FHandle->Info;
    png_set_read_fn(FPng, FFile.File, PngRead);
    if (!PngReadInfo(FPng, FInfo, FReport))
      FReport.Raise();
    FReport.TakeWarnings("libpng warning: ", FWarnings);
  }

  // Whether a row's samples are its gray bytes, to be put in place as they are.
  bool RowsInPlace() const { return FGray.Identity() && FRowBytes == std::size_t(FWidth); }

  void ReadRow(std::uint8_t* Row) {
    if (!PngReadRow(FPng, Row, FReport))
      FReport.Raise();
  }

  // A file of ordinary size and form decoded in one piece: the image data inflated at once by
  // libdeflate (about twice zlib's speed, which is most of a PNG's decoding) and the rows
  // unfiltered here. Anything out of the ordinary (a damaged or cut chunk, a checksum that fails,
  // more or less data than the image holds, an unknown filter) leaves the file to libpng from
  // its start, so that such files give what they always gave; false then. Larger images are
  // streamed by libpng row by row, which holds no copy of the whole image data.
  bool DecodeWhole(TBitmap& Target, const std::function<void(int)>& OnRows) {
    const std::size_t stride = FRowBytes + 1; // the filter byte first
    if (std::size_t(FHeight) * stride > PngWholeLimit)
      return false;
    std::vector<std::uint8_t> raw;
    if (!InflateWhole(std::size_t(FHeight) * stride, raw)) {
      Restart();
      return false;
    }
    const bool inPlace = RowsInPlace();
    std::uint8_t* prior = nullptr;
    for (int y = 0; y < FHeight; ++y) {
      std::uint8_t* row = raw.data() + std::size_t(y) * stride;
      if (!Unfilter(row[0], row + 1, prior)) {
        Restart();
        return false;
      }
      if (inPlace)
        std::memcpy(Target.ScanLine(y), row + 1, FRowBytes);
      else
        FGray.Convert(row + 1, FWidth, Target.ScanLine(y), 1);
      prior = row + 1;
      if (OnRows && ((y + 1) % BandRows == 0 || y + 1 == FHeight))
        OnRows(y + 1);
    }
    return true;
  }

  // The image data that follows the header libpng read (the file stands after the first IDAT
  // chunk's type), inflated into Raw of exactly Size bytes; false where anything is unusual.
  bool InflateWhole(std::size_t Size, std::vector<std::uint8_t>& Raw) {
    std::FILE* file = FFile.File;
    const long at = std::ftell(file);
    // What follows the image data is read too, so a file far larger than its image could code
    // (data appended after it, say) is left to libpng, which reads only what it needs.
    if (at < 8 || FFile.Size <= at ||
        std::uint64_t(FFile.Size - at) > 2 * std::uint64_t(Size) + (std::uint64_t(1) << 20) ||
        std::fseek(file, at - 8, SEEK_SET) != 0)
      return false;
    std::vector<std::uint8_t> rest(std::size_t(FFile.Size - at + 8));
    rest.resize(std::fread(rest.data(), 1, rest.size(), file));
    const auto be32 = [](const std::uint8_t* P) { return qFromBigEndian<quint32>(P); };
    // The IDAT chunks, whole and with their checksums, up to the next chunk's header.
    std::vector<std::pair<std::size_t, std::size_t>> chunks; // data offset, length
    std::size_t pos = 0;
    for (;;) {
      if (rest.size() - pos < 8)
        return false;
      if (std::memcmp(rest.data() + pos + 4, "IDAT", 4) != 0)
        break;
      const std::uint32_t length = be32(rest.data() + pos);
      if (length > 0x7FFFFFFFu || rest.size() - pos - 8 < std::size_t(length) + 4 ||
          libdeflate_crc32(0, rest.data() + pos + 4, length + 4) !=
              be32(rest.data() + pos + 8 + length))
        return false;
      chunks.emplace_back(pos + 8, length);
      pos += 12 + std::size_t(length);
    }
    Raw.resize(Size);
    if (chunks.size() == 1) // the usual: inflated from where it lies
      return Inflate(rest.data() + chunks[0].first, chunks[0].second, Raw);
    std::vector<std::uint8_t> data;
    for (const auto& [offset, length] : chunks)
      data.insert(data.end(), rest.data() + offset, rest.data() + offset + length);
    return Inflate(data.data(), data.size(), Raw);
  }

  static bool Inflate(const std::uint8_t* Data, std::size_t Length,
                      std::vector<std::uint8_t>& Raw) {
    struct TDecompressor {
      libdeflate_decompressor* D = libdeflate_alloc_decompressor();
      ~TDecompressor() { libdeflate_free_decompressor(D); }
    };
    thread_local TDecompressor decompressor;
    if (!decompressor.D)
      return false;
    std::size_t made = 0;
    return libdeflate_zlib_decompress(decompressor.D, Data, Length, Raw.data(), Raw.size(),
                                      &made) == LIBDEFLATE_SUCCESS &&
           made == Raw.size();
  }

  // Undoes the row's filter (PNG's five) against the prior row's unfiltered bytes (none for the
  // first row); false for an unknown filter.
  bool Unfilter(std::uint8_t Filter, std::uint8_t* Row, const std::uint8_t* Prior) const {
    const std::size_t n = FRowBytes, bpp = std::size_t(FPixelBytes);
    switch (Filter) {
    case 0:
      return true;
    case 1:
      for (std::size_t i = bpp; i < n; ++i)
        Row[i] = std::uint8_t(Row[i] + Row[i - bpp]);
      return true;
    case 2:
      if (Prior)
        for (std::size_t i = 0; i < n; ++i)
          Row[i] = std::uint8_t(Row[i] + Prior[i]);
      return true;
    case 3:
      for (std::size_t i = 0; i < n; ++i) {
        const unsigned left = i >= bpp ? Row[i - bpp] : 0, up = Prior ? Prior[i] : 0;
        Row[i] = std::uint8_t(Row[i] + ((left + up) >> 1));
      }
      return true;
    case 4:
      for (std::size_t i = 0; i < n; ++i) {
        const int a = i >= bpp ? Row[i - bpp] : 0, b = Prior ? Prior[i] : 0,
                  c = i >= bpp && Prior ? Prior[i - bpp] : 0;
        const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
        Row[i] = std::uint8_t(Row[i] + (pa <= pb && pa <= pc ? a : pb <= pc ? b : c));
      }
      return true;
    default:
      return false;
    }
  }

  // libpng from the file's start, to decode it row by row after all.
  void Restart() {
    FHandle.reset();
    if (std::fseek(FFile.File, 0, SEEK_SET) != 0)
      throw EInvalidGraphic(QStringLiteral("The file cannot be read again"));
    FWarnings.clear(); // the header's warnings come again
    Open();
  }

  // Pixel values that index Entries: kept with that palette when it has 256 gray entries within
  // one level of their index, otherwise mapped onto the ramp by the gray formula (indexes past
  // the entries read as black).
  void UsePalette(std::vector<TPaletteEntry> Entries) {
    const auto& ramp = GrayToRampIndex();
    bool keep = Entries.size() == 256;
    for (std::size_t i = 0; i < Entries.size(); ++i) {
      const TPaletteEntry& e = Entries[i];
      keep = keep && e.peRed == e.peGreen && e.peRed == e.peBlue &&
             std::abs(int(e.peRed) - int(i)) <= 1;
      FGray.Table[i] = ramp[Luma(e.peRed, e.peGreen, e.peBlue)];
    }
    for (std::size_t i = Entries.size(); i < 256; ++i)
      FGray.Table[i] = ramp[0];
    if (keep) {
      for (int i = 0; i < 256; ++i)
        FGray.Table[std::size_t(i)] = std::uint8_t(i);
      FPalette = TPalette(std::move(Entries));
    }
  }

  // Which bytes and which palette the platform's reader and the gray conversion give.
  void Plan(int Type, int Depth, bool Transparency) {
    const auto& ramp = GrayToRampIndex();
    FGray.Depth = Depth;
    FPalette = GrayRamp256();
    switch (Type) {
    case PNG_COLOR_TYPE_PALETTE: {
      png_colorp entries = nullptr;
      int count = 0;
      png_get_PLTE(FPng, FInfo, &entries, &count);
      std::vector<TPaletteEntry> palette(static_cast<std::size_t>(std::clamp(count, 0, 256)));
      for (std::size_t i = 0; i < palette.size(); ++i)
        palette[i] = TPaletteEntry{entries[i].red, entries[i].green, entries[i].blue, 0};
      UsePalette(std::move(palette));
      return;
    }
    case PNG_COLOR_TYPE_GRAY:
      if (Depth <= 8) {
        // Levels through a table of gray entries, in which the transparent level (of more than
        // one bit) reads as black; a 256-entry table that follows the ramp keeps its levels.
        const int count = 1 << Depth;
        std::vector<TPaletteEntry> levels(static_cast<std::size_t>(count));
        for (int i = 0; i < count; ++i) {
          const auto v = std::uint8_t(i * 255 / (count - 1));
          levels[std::size_t(i)] = TPaletteEntry{v, v, v, 0};
        }
        png_color_16p key = nullptr;
        if (Transparency && Depth > 1 &&
            png_get_tRNS(FPng, FInfo, nullptr, nullptr, &key) == PNG_INFO_tRNS && key &&
            key->gray < count)
          levels[key->gray] = TPaletteEntry{0, 0, 0, 0};
        UsePalette(std::move(levels));
        return;
      }
      // 16-bit gray keeps its levels, rounded to 8 bits, unless it has a transparent level.
      for (int v = 0; v < 256; ++v)
        FGray.Table[std::size_t(v)] = Transparency ? ramp[std::size_t(v)] : std::uint8_t(v);
      if (!Transparency)
        FPalette = IdentityPalette();
      return;
    case PNG_COLOR_TYPE_GRAY_ALPHA:
      FGray.Channels = 2;
      for (int v = 0; v < 256; ++v)
        FGray.Table[std::size_t(v)] = ramp[std::size_t(v)];
      return;
    default:
      FGray.Colour = true;
      FGray.Channels = Type == PNG_COLOR_TYPE_RGB ? 3 : 4;
      return;
    }
  }

  TFileHandle FFile;
  RLibraryReport FReport;
  std::unique_ptr<TPngHandle> FHandle;
  png_structp FPng = nullptr;
  png_infop FInfo = nullptr;
  bool FInterlaced = false;
  std::size_t FRowBytes = 0;
  int FPixelBytes = 1; // bytes per pixel, at least one, as the filters count them
  RPngGray FGray;
  TPalette FPalette;
};

// ---- JPEG -----------------------------------------------------------------------------------

struct RJpegError {
  jpeg_error_mgr Manager; // first: libjpeg hands the callbacks a pointer to it
  RLibraryReport* Report;
};

RLibraryReport& ReportOf(j_common_ptr Info) {
  return *reinterpret_cast<RJpegError*>(Info->err)->Report;
}

void JpegErrorExit(j_common_ptr Info) {
  RLibraryReport& report = ReportOf(Info);
  char text[JMSG_LENGTH_MAX] = {};
  (*Info->err->format_message)(Info, text);
  report.SetError(text);
  std::longjmp(report.Jump, 1);
}

void JpegMessage(j_common_ptr Info, int Level) {
  if (Level >= 0)
    return; // trace messages
  RLibraryReport& report = ReportOf(Info);
  // The source manager warns of the end of the file and makes up the rest of the image: a
  // file that ends early is refused here instead.
  if (Info->err->msg_code == JWRN_JPEG_EOF) {
    report.Truncated = true;
    std::longjmp(report.Jump, 1);
  }
  char text[JMSG_LENGTH_MAX] = {};
  (*Info->err->format_message)(Info, text);
  report.AddWarning(text);
}

bool JpegReadHeader(jpeg_decompress_struct* Info, RLibraryReport& Report) {
  if (setjmp(Report.Jump))
    return false;
  jpeg_read_header(Info, TRUE);
  return true;
}

bool JpegStart(jpeg_decompress_struct* Info, RLibraryReport& Report) {
  if (setjmp(Report.Jump))
    return false;
  jpeg_start_decompress(Info);
  return true;
}

bool JpegReadRows(jpeg_decompress_struct* Info, JSAMPARRAY Rows, int Count, int& Read,
                  RLibraryReport& Report) {
  if (setjmp(Report.Jump))
    return false;
  Read = int(jpeg_read_scanlines(Info, Rows, JDIMENSION(Count)));
  return true;
}

// libjpeg's decompressor with its error manager, released with its owner.
struct TJpegHandle {
  RJpegError Error{};
  jpeg_decompress_struct Info{};

  explicit TJpegHandle(RLibraryReport& Report) {
    Error.Report = &Report;
    Info.err = jpeg_std_error(&Error.Manager);
    Error.Manager.error_exit = JpegErrorExit;
    Error.Manager.emit_message = JpegMessage;
    jpeg_create_decompress(&Info);
  }
  ~TJpegHandle() { jpeg_destroy_decompress(&Info); }
  TJpegHandle(const TJpegHandle&) = delete;
  TJpegHandle& operator=(const TJpegHandle&) = delete;
};

class TJpegGrayDecoder : public TGrayRowDecoder {
public:
  explicit TJpegGrayDecoder(const QString& FileName)
      : FFile(FileName), FHandle(FReport), FInfo(FHandle.Info) {
    jpeg_stdio_src(&FInfo, FFile.File);
    if (!JpegReadHeader(&FInfo, FReport))
      FReport.Raise();
    FWidth = int(FInfo.image_width);
    FHeight = int(FInfo.image_height);
    const int limitMB = CheckClaimedImage("jpeg", FWidth, FHeight, FFile.Size);
    // Progressive files keep their coefficients for the whole image: held to the same budget.
    FInfo.mem->max_memory_to_use = long(limitMB) << 20;
    FGrayFile = FInfo.jpeg_color_space == JCS_GRAYSCALE;
    FCmyk = FInfo.jpeg_color_space == JCS_CMYK || FInfo.jpeg_color_space == JCS_YCCK;
    FInfo.out_color_space = FGrayFile ? JCS_GRAYSCALE : FCmyk ? JCS_CMYK : JCS_RGB;
  }
  void Decode(TBitmap& Target, const std::function<void(int)>& OnRows) override {
    if (!JpegStart(&FInfo, FReport))
      FReport.Raise();
    Prepare(Target, FGrayFile ? IdentityPalette() : GrayRamp256(), FWidth, FHeight);
    if (OnRows)
      OnRows(0);
    const int components = FInfo.output_components;
    const int band = std::max(1, FInfo.rec_outbuf_height);
    std::vector<std::uint8_t> buffer(std::size_t(FWidth) * components * band);
    std::vector<JSAMPROW> rows(static_cast<std::size_t>(band));
    for (int i = 0; i < band; ++i)
      rows[std::size_t(i)] = buffer.data() + std::size_t(i) * FWidth * components;
    int done = 0, reported = 0;
    while (done < FHeight) {
      if (FGrayFile) // the rows go straight into the bitmap
        for (int i = 0; i < band; ++i)
          rows[std::size_t(i)] = Target.ScanLine(std::min(done + i, FHeight - 1));
      int read = 0;
      if (!JpegReadRows(&FInfo, rows.data(), std::min(band, FHeight - done), read, FReport))
        FReport.Raise();
      if (read <= 0)
        throw EInvalidGraphic(EndsEarly);
      for (int i = 0; i < read && !FGrayFile; ++i) {
        const std::uint8_t* s = rows[std::size_t(i)];
        std::uint8_t* d = Target.ScanLine(done + i);
        if (FCmyk) {
          // Stored inverted, as the usual writers store CMYK: the platform's reader takes each
          // ink times the black level.
          for (int x = 0; x < FWidth; ++x, s += 4) {
            const unsigned k = s[3];
            d[x] = RampIndex(Luma(k * s[0] / 255, k * s[1] / 255, k * s[2] / 255));
          }
        } else {
          RgbRow(s, FWidth, d);
        }
      }
      done += read;
      if (OnRows && (done - reported >= BandRows || done == FHeight)) {
        OnRows(done);
        reported = done;
      }
    }
    FReport.TakeWarnings("", FWarnings);
  }

private:
  TFileHandle FFile;
  RLibraryReport FReport;
  TJpegHandle FHandle;
  jpeg_decompress_struct& FInfo;
  bool FGrayFile = false;
  bool FCmyk = false;
};

} // namespace

std::unique_ptr<TGrayRowDecoder> TGrayRowDecoder::Open(const QString& FileName, int Format) {
  if (Format == gfPng)
    return std::make_unique<TPngGrayDecoder>(FileName);
  if (Format == gfJpeg)
    return std::make_unique<TJpegGrayDecoder>(FileName);
  return nullptr;
}

std::unique_ptr<TBitmap> DecodeGrayFile(const QString& FileName, int Format,
                                        QStringList* Warnings) {
  std::unique_ptr<TGrayRowDecoder> decoder = TGrayRowDecoder::Open(FileName, Format);
  Assert(decoder != nullptr, QStringLiteral("No row decoder for this format"));
  auto bitmap = std::make_unique<TBitmap>();
  decoder->Decode(*bitmap);
  if (Warnings)
    Warnings->append(decoder->Warnings());
  return bitmap;
}

std::size_t SetPngWholeDecodeLimit(std::size_t Bytes) {
  return std::exchange(PngWholeLimit, Bytes);
}
