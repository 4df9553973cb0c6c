#pragma once
// The BMP reader and writer behind TBitmap::LoadFromBytes and TBitmap::SaveToBytes.
//
// Read: the file header and a core (OS/2 1.x, 12 bytes), INFO (40), V2 (52), V3 (56), V4 (108)
// or V5 (124) header; 1, 4, 8, 16, 24 and 32 bits per pixel; BI_RGB, BI_BITFIELDS, BI_RLE8 and
// BI_RLE4; bottom-up and top-down rows. Every field is checked before anything is allocated.
// Anything untrustworthy raises EInvalidGraphic "Bitmap image is not valid: <reason>".
//
// Size limits: width and height at most MaxBmpDimension each; uncompressed pixel data must be
// present in full; an RLE image may have at most max(2^24, 256 x compressed bytes) pixels,
// so a tiny file can never make the reader allocate much.

#include <QByteArray>
#include <QString>

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

class TBitmap;
class TFileReplacement;

constexpr int MaxBmpDimension = 1 << 24;

// Replaces Target's size, format, alpha format, palette and pixels with the file's. On an error
// Target is left half-built: callers decode into a bitmap of their own (TBitmap::LoadFromBytes
// does) so that a failed read changes nothing.
void ReadBmp(const QByteArray& Data, TBitmap& Target);

// The same from a file. Uncompressed 8, 24 and 32-bit rows go from the file straight into the
// bitmap's rows (no copy of the file in memory); other files are read whole and decoded by
// ReadBmp. EFOpenError "Cannot open file "<name>". <reason>" and EReadError "Cannot read file
// "<name>". <reason>" as ReadFileBytes raises them; Target is half-built after an error, as
// with ReadBmp.
void ReadBmpFile(const QString& FileName, TBitmap& Target);

// The complete file: pf8bit as 8 bits per pixel with its palette (padded with black entries
// when pixels index past it), pf24bit as 24 bits, pf32bit as 32 bits (BI_RGB with the fourth
// byte as it is; afDefined bitmaps as a V4 header with an alpha mask). Rows bottom-up.
QByteArray WriteBmp(const TBitmap& Source);

// Where WriteBmp puts things: the headers and palette (Head) first, then the rows bottom-up,
// RowBytes each (Used bytes of pixels, the rest zeros). Raises EInvalidGraphic when the file would
// pass 2 GiB.
struct TBmpLayout {
  QByteArray Head;
  std::size_t RowBytes = 0, Used = 0;
  int Height = 0;
  // The offset of row Y (from the top) in the file.
  std::int64_t RowOffset(int Y) const {
    return Head.size() + std::int64_t(Height - 1 - Y) * std::int64_t(RowBytes);
  }
};
TBmpLayout BmpLayout(const TBitmap& Source);
// Whether the layout is known without looking at the pixels: false for an 8-bit bitmap whose
// palette has fewer than 256 entries (pixels past it add entries to the file's palette).
bool BmpLayoutFixed(const TBitmap& Source);

// A BMP file written while its bitmap is still being made: the top rows that are final go to
// their place in the file (near its end: the rows are stored bottom-up) and on their way to the
// disk while the rest is computed, so that Commit has little left to write and wait for. The file
// replaces FileName only at Commit; until then the old one stays as it is, and a writer destroyed
// without Commit leaves nothing behind. The bytes are WriteBmp's.
class TBmpFileWriter {
public:
  // Raises EFCreateError as TFileReplacement does.
  explicit TBmpFileWriter(const QString& FileName);
  ~TBmpFileWriter();
  TBmpFileWriter(const TBmpFileWriter&) = delete;
  TBmpFileWriter& operator=(const TBmpFileWriter&) = delete;

  // The top Rows rows of Source are final: they do not change any more, nor do its size, format
  // and palette. Rows only grows from call to call; one call at a time. Where the layout depends
  // on the pixels (BmpLayoutFixed) the rows wait for Commit. Raises EFCreateError "Cannot write
  // file "<FileName>". <reason>".
  void RowsFinal(const TBitmap& Source, int Rows);
  // Writes the rows not written yet and the headers, syncs the file and puts it in FileName's
  // place. Raises EInvalidGraphic (too large) or EFCreateError; the old file then stays.
  void Commit(const TBitmap& Source);

private:
  void WriteRows(const TBitmap& Source, int From, int To);
  void Flush();
  void StopFlusher();
  [[noreturn]] void RaiseWriteError(int Error) const;

  std::unique_ptr<TFileReplacement> FFile;
  TBmpLayout FLayout;
  bool FStarted = false;
  int FWritten = 0;     // the top rows in the file
  std::thread FFlusher; // syncs the rows written so far, while the rest is made
  std::mutex FLock;
  std::condition_variable FChanged;
  bool FFlushWanted = false, FStopFlusher = false;
};
