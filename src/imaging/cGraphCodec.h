#pragma once
// The codec primitives of the loader: decoding an image held in memory or in a file through the
// platform's image readers, held to what the data could hold. They sit below every reader of the
// layer (the loader's paths, WB1, the Shelter file, the picture of an image view) and call none
// of them.

#include <QByteArray>
#include <QImage>
#include <QString>

#include <cstdint>

class QImageReader;
class TBitmap;

// The most memory, in MiB, any decoded image may take: a quarter of the machine's physical
// memory (the decoded image, its conversion and the bitmap must all fit), at most the largest
// bitmap buffer.
int DecoderAllocationLimitMB();

// The check the decoders of this layer make before they allocate (see DecodeImageBytes below):
// EInvalidGraphic ("An image of W x H pixels cannot come from N bytes of FORMAT data") when a
// file of Bytes bytes in Format ("png", "jpeg", ...) cannot hold the image its header claims;
// PngDepth and PngColourType are the PNG header's. Otherwise the most memory, in MiB, the
// decoder may allocate for it.
int CheckClaimedImage(const QByteArray& Format, int Width, int Height, std::int64_t Bytes,
                      int PngDepth = 8, int PngColourType = 0);

// Decodes an image held in memory; Format forces the decoder ("jpeg") or, when empty, lets the
// content decide. EInvalidGraphic with the decoder's message when it fails.
//
// Every decoder of the loader (these and the loader's file paths) is held to what its data could
// hold: an image whose header claims more pixels than the format could code in the bytes at hand
// (one bit per 8 x 8 block for JPEG, the deflate limit for PNG, ...) and more than 32 MiB is
// refused with EInvalidGraphic before anything is decoded, and the decoder may allocate no
// more than that budget. A small file that claims a huge image thus costs neither memory nor
// time; a large image of many megabytes still loads.
QImage DecodeImageBytes(const QByteArray& Data, const QByteArray& Format);

// Reader's image (no EXIF rotation) from the file FileName that Reader reads, held to the same
// budget as DecodeImageBytes. EInvalidGraphic when the budget or the decoder refuses.
QImage ReadImageFileBounded(QImageReader& Reader, const QString& FileName);

// The bitmap as PNG file bytes, through Qt's PNG writer in this process. EWriteError with the
// writer's reason when it fails.
QByteArray EncodePngWithPlugins(const TBitmap& Bitmap);
