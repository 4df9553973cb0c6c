/*
 * Writes a score map as 32-bit floats, in a format picked from the file name's extension.
 * SaveNgcScoreMap checks the name and the map, opens a TFileReplacement, hands its descriptor to
 * WriteNpy or WriteTiff, and commits only after the writer returns. WriteNpy builds the header
 * itself and writes it and the values through WriteAll. WriteTiff drives libtiff, which is loaded
 * with dlopen on first use and resolved once for the process, and puts libtiff's first error
 * message into the exception it raises.
 */
#include "ngcScoreFile.h"

#include "Errors.h"
#include "FileUtils.h"

#include <QFileInfo>

#include <tiffio.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <unistd.h>
#include <vector>

std::optional<TScoreFileFormat> ScoreFileFormat(const QString& FileName) {
  // suffix() is what follows the last dot, and toLower makes the test ignore case: "map.TIFF"
  // gives Tiff, "a.tar.npy" gives Npy, and a name without a dot gives an empty suffix and so
  // nullopt.
  const QString suffix = QFileInfo(FileName).suffix().toLower();
  if (suffix == QLatin1String("tif") || suffix == QLatin1String("tiff"))
    return TScoreFileFormat::Tiff;
  if (suffix == QLatin1String("npy"))
    return TScoreFileFormat::Npy;
  return std::nullopt;
}

namespace {

[[noreturn]] void RaiseWrite(const QString& FileName, const QString& Reason) {
  throw EWriteError(QStringLiteral("Cannot write file \"%1\". %2").arg(FileName, Reason));
}

// A single write may take fewer bytes than asked, so the loop repeats until Count reaches zero. An
// interrupted call is retried. A call that writes nothing sets no errno, so it is reported as
// ENOSPC.
void WriteAll(int Handle, const char* Bytes, std::size_t Count, const QString& FileName) {
  while (Count > 0) {
    const ssize_t n = ::write(Handle, Bytes, Count);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      RaiseWrite(FileName, SystemErrorText(n < 0 ? errno : ENOSPC));
    Bytes += n;
    Count -= static_cast<std::size_t>(n);
  }
}

// The .npy format, version 1.0: the magic string, the version, the header's length and a Python
// dict literal padded with spaces to a multiple of 64 bytes and ended by a newline, then the
// values.
void WriteNpy(const TNgcScoreMap& Scores, int Handle, const QString& FileName) {
  QByteArray dict = QByteArrayLiteral("{'descr': '<f4', 'fortran_order': False, 'shape': (") +
                    QByteArray::number(Scores.Height()) + ", " +
                    QByteArray::number(Scores.Width()) + "), }";
  // The 10 bytes before the dict are 6 of magic, 2 of version and 2 of length; the 1 is the
  // closing newline. For a 3 x 4 map the dict is 59 bytes and unpadded is 70, so 58 spaces are
  // added and the header comes to 128 bytes.
  const int unpadded = 10 + static_cast<int>(dict.size()) + 1;
  dict.append(QByteArray((64 - unpadded % 64) % 64, ' '));
  dict.append('\n');
  QByteArray header("\x93NUMPY\x01\x00", 8);
  // The dict's length as a 16-bit little-endian number, low byte first.
  header.append(static_cast<char>(dict.size() & 0xFF));
  header.append(static_cast<char>(dict.size() >> 8));
  header.append(dict);
  WriteAll(Handle, header.constData(), static_cast<std::size_t>(header.size()), FileName);
  static_assert(sizeof(float) == 4, "the values are IEEE single precision");
  // Width * Height floats are read from Data() as one block, row after row.
  WriteAll(Handle, reinterpret_cast<const char*>(Scores.Data()),
           sizeof(float) * static_cast<std::size_t>(Scores.Width()) * Scores.Height(), FileName);
}

// The entries of libtiff this writer calls, from the library loaded on first use and kept for the
// process; Failure says why it could not be loaded.
struct RTiffLibrary {
  decltype(&TIFFOpenOptionsAlloc) OptionsAlloc = nullptr;
  decltype(&TIFFOpenOptionsFree) OptionsFree = nullptr;
  decltype(&TIFFOpenOptionsSetErrorHandlerExtR) SetErrorHandler = nullptr;
  decltype(&TIFFOpenOptionsSetWarningHandlerExtR) SetWarningHandler = nullptr;
  decltype(&TIFFFdOpenExt) FdOpen = nullptr;
  decltype(&TIFFSetField) SetField = nullptr;
  decltype(&TIFFDefaultStripSize) DefaultStripSize = nullptr;
  decltype(&TIFFWriteEncodedStrip) WriteEncodedStrip = nullptr;
  decltype(&TIFFFlush) Flush = nullptr;
  decltype(&TIFFClose) Close = nullptr;
  QString Failure;
};

template <typename F> bool Resolve(void* Handle, const char* Name, F& Entry) {
  Entry = reinterpret_cast<F>(dlsym(Handle, Name));
  return Entry != nullptr;
}

const RTiffLibrary& TiffLibrary() {
  // The lambda runs once, on the first call from any thread. A failed load is kept in Failure too,
  // so later calls raise the same reason without trying again.
  static const RTiffLibrary library = [] {
    RTiffLibrary l;
    void* handle = dlopen(TARN_LIBTIFF_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      l.Failure = QStringLiteral("The TIFF library cannot be loaded: %1")
                      .arg(QString::fromLocal8Bit(dlerror()));
      return l;
    }
    // The && chain stops at the first entry that is not found, leaving the later ones null.
    // WriteTiff checks Failure before it calls any entry.
    if (!(Resolve(handle, "TIFFOpenOptionsAlloc", l.OptionsAlloc) &&
          Resolve(handle, "TIFFOpenOptionsFree", l.OptionsFree) &&
          Resolve(handle, "TIFFOpenOptionsSetErrorHandlerExtR", l.SetErrorHandler) &&
          Resolve(handle, "TIFFOpenOptionsSetWarningHandlerExtR", l.SetWarningHandler) &&
          Resolve(handle, "TIFFFdOpenExt", l.FdOpen) &&
          Resolve(handle, "TIFFSetField", l.SetField) &&
          Resolve(handle, "TIFFDefaultStripSize", l.DefaultStripSize) &&
          Resolve(handle, "TIFFWriteEncodedStrip", l.WriteEncodedStrip) &&
          Resolve(handle, "TIFFFlush", l.Flush) && Resolve(handle, "TIFFClose", l.Close)))
      l.Failure = QStringLiteral("The TIFF library %1 lacks an entry this program calls")
                      .arg(QLatin1String(TARN_LIBTIFF_SONAME));
    return l;
  }();
  return library;
}

// The first error libtiff reports about the file, instead of its printing it.
int KeepTiffError(TIFF*, void* Target, const char*, const char* Format, va_list Args) {
  // Target is the QString that WriteTiff registered. Only the first message is kept, cut to 511
  // characters by vsnprintf, so later messages cannot replace it.
  auto* text = static_cast<QString*>(Target);
  if (text->isEmpty()) {
    char buffer[512];
    std::vsnprintf(buffer, sizeof buffer, Format, Args);
    *text = QString::fromLocal8Bit(buffer);
  }
  return 1;
}
int IgnoreTiffWarning(TIFF*, void*, const char*, const char*, va_list) {
  return 1;
}

void WriteTiff(const TNgcScoreMap& Scores, int Handle, const QString& FileName) {
  const RTiffLibrary& lib = TiffLibrary();
  if (!lib.Failure.isEmpty())
    RaiseWrite(FileName, lib.Failure);
  QString error;
  TIFFOpenOptions* options = lib.OptionsAlloc();
  if (!options)
    throw std::bad_alloc();
  lib.SetErrorHandler(options, KeepTiffError, &error);
  lib.SetWarningHandler(options, IgnoreTiffWarning, nullptr);
  // libtiff closes the descriptor it is given; the replacement keeps its own.
  const int own = ::dup(Handle);
  TIFF* tiff =
      own >= 0 ? lib.FdOpen(own, FileName.toLocal8Bit().constData(), "w", options) : nullptr;
  // The options are needed only while opening, so they are freed whether the open worked or not.
  lib.OptionsFree(options);
  if (!tiff) {
    if (own >= 0)
      ::close(own);
    // A message caught by KeepTiffError is preferred. errno is used only when libtiff reported
    // nothing, for example when dup failed.
    RaiseWrite(FileName, error.isEmpty() ? SystemErrorText(errno) : error);
  }
  const uint32_t w = static_cast<uint32_t>(Scores.Width());
  const uint32_t h = static_cast<uint32_t>(Scores.Height());
  bool ok = lib.SetField(tiff, TIFFTAG_IMAGEWIDTH, w) &&
            lib.SetField(tiff, TIFFTAG_IMAGELENGTH, h) &&
            lib.SetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1) &&
            lib.SetField(tiff, TIFFTAG_BITSPERSAMPLE, 32) &&
            lib.SetField(tiff, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_IEEEFP) &&
            lib.SetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK) &&
            lib.SetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG) &&
            lib.SetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
  // A request of 0 lets libtiff choose the rows per strip. The 1 only keeps the value nonzero
  // after a field has failed, and the loop then does not run.
  const uint32_t rowsPerStrip = ok ? lib.DefaultStripSize(tiff, 0) : 1;
  ok = ok && lib.SetField(tiff, TIFFTAG_ROWSPERSTRIP, rowsPerStrip);
  // libtiff may change the bytes it is handed: each strip goes through a copy.
  std::vector<float> strip;
  for (uint32_t y = 0; ok && y < h; y += rowsPerStrip) {
    // The last strip may be shorter. For h = 10 and 4 rows per strip, the strips hold 4, 4 and 2
    // rows and are numbered 0, 1 and 2 by y / rowsPerStrip.
    const uint32_t rows = std::min(rowsPerStrip, h - y);
    const float* first = Scores.Row(static_cast<int>(y));
    // rows * w floats are taken from Row(y) on, so consecutive rows are read as one block.
    strip.assign(first, first + static_cast<std::size_t>(rows) * w);
    const tmsize_t bytes = static_cast<tmsize_t>(strip.size() * sizeof(float));
    ok = lib.WriteEncodedStrip(tiff, y / rowsPerStrip, strip.data(), bytes) == bytes;
  }
  // errno is saved before Flush and Close run, because they may change it.
  const int savedErrno = errno;
  ok = ok && lib.Flush(tiff) == 1;
  // Close runs on failure too, which releases the TIFF and the duplicated descriptor.
  lib.Close(tiff);
  if (!ok)
    RaiseWrite(FileName, error.isEmpty() ? SystemErrorText(savedErrno) : error);
}

} // namespace

void SaveNgcScoreMap(const TNgcScoreMap& Scores, const QString& FileName) {
  const std::optional<TScoreFileFormat> format = ScoreFileFormat(FileName);
  if (!format)
    throw EInvalidOperation(
        QStringLiteral("A score map is saved as .tif, .tiff or .npy, not as \"%1\"").arg(FileName));
  // An empty map is refused for TIFF before any file is made; an .npy file can still hold shape
  // (0, 0).
  if (*format == TScoreFileFormat::Tiff && Scores.Empty())
    throw EInvalidOperation(
        QStringLiteral("The score map has no positions: a TIFF file cannot hold it"));
  TFileReplacement file(FileName);
  if (*format == TScoreFileFormat::Npy)
    WriteNpy(Scores, file.Handle(), FileName);
  else
    WriteTiff(Scores, file.Handle(), FileName);
  // This is reached only when the writer returned; an exception from it skips Commit.
  file.Commit();
}
