#pragma once
// Reading PNG and JPEG files straight into the 8-bit gray bitmap of the loader's gray entries,
// a band of rows at a time, through libpng and libjpeg: no colour or 32-bit copy of the image is
// ever made, and no GUI library is needed. The bitmap is byte for byte what decoding the file
// through the platform's image reader and converting it gives (cGraphLoader.h: the pixel
// bytes, the palette, the size): colour, gray-with-alpha and 16-bit images become ramp indexes of
// the gray formula (ConvertToGray8), 8- and 16-bit gray images and 256-entry gray-ramp palette
// images keep their levels (16-bit levels rounded to 8 bits).
//
// Every file is held to the budget of cGraphCodec.h: a header that claims more pixels than the
// file could code is refused before the bitmap is allocated.

#include "Graphics.h"

#include <QString>
#include <QStringList>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

class TGrayRowDecoder {
public:
  virtual ~TGrayRowDecoder() = default;
  TGrayRowDecoder(const TGrayRowDecoder&) = delete;
  TGrayRowDecoder& operator=(const TGrayRowDecoder&) = delete;

  // Opens FileName, whose content is Format (gfPng or gfJpeg of cGraphLoader.h), and reads its
  // header. EInvalidGraphic when the file cannot be opened, its header is damaged or it claims
  // more than the file could hold.
  static std::unique_ptr<TGrayRowDecoder> Open(const QString& FileName, int Format);

  int Width() const { return FWidth; }
  int Height() const { return FHeight; }

  // Makes Target the gray image of the file: pf8bit, the palette, the size, and then the rows,
  // decoded from the top. OnRows, when given, is told 0 once Target has its size, format and
  // palette (its buffer stays where it is from then on), then after each band how many rows
  // from the top are final (an interlaced PNG finishes its rows only with its last pass); what
  // it raises ends the decoding and reaches the caller. EInvalidGraphic
  // with the decoder's reason when the data is damaged or ends early; Target then holds the
  // rows decoded so far. Call once.
  virtual void Decode(TBitmap& Target, const std::function<void(int RowsDone)>& OnRows = {}) = 0;

  // What the decoder warned of (damaged ancillary data and the like), as its library words it.
  const QStringList& Warnings() const { return FWarnings; }

protected:
  TGrayRowDecoder() = default;
  int FWidth = 0;
  int FHeight = 0;
  QStringList FWarnings;
};

// The whole gray image of a PNG or JPEG file (see above).
std::unique_ptr<TBitmap> DecodeGrayFile(const QString& FileName, int Format,
                                        QStringList* Warnings = nullptr);

// PNG images of at most this much image data (bytes, filter bytes included) are decoded in one
// piece, larger and interlaced ones row by row; both give the same bitmap. Returns the limit it
// replaces. For tests, which run both ways on small files.
std::size_t SetPngWholeDecodeLimit(std::size_t Bytes);
