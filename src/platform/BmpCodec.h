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

#include <cstddef>
#include <cstdint>
#include <functional>

class TBitmap;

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

// The same file handed to Sink in pieces (the headers and palette, then chunks of whole rows of
// at most 2 MiB), so that it need not be built in memory.
using TBmpSink = std::function<void(const char* Data, std::size_t Size)>;
void WriteBmp(const TBitmap& Source, const TBmpSink& Sink);
