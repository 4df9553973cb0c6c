#pragma once
// The graphic loader: recognises an image file by its first bytes (by its extension for
// JPEG-2000 and WB1 only), hands it to the decoder for that format and returns a new bitmap.
// Decoder failures never reach the caller: each is written to the application log as one line
// "ClassName: message - file" at error level (through the log hook, AppLog) and answered with
// no bitmap.
//
// Decoders: BMP through TBitmap's own reader; PNG, GIF and JPEG through QImageReader with the
// format forced; everything else through QImageReader with the format detected and every
// installed image plugin (TIFF, WebP, ICO, TGA, PBM/PGM, ...).
//
// Pixel formats of the result: BMP as stored; the JPEG path pf24bit; the other paths pf24bit for
// opaque images, pf32bit (afDefined) for images with alpha, pf8bit for palette and 8-bit gray
// images.

#include "Graphics.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <memory>

// Format codes of DetectGraphFormat.
constexpr int gfError = -1;   // opening or reading the file failed
constexpr int gfUnknown = 0;  // no signature matched
constexpr int gfBmp = 1;      // "BM"
constexpr int gfPng = 2;      // 89 50 4E 47 0D 0A 1A 0A
constexpr int gfGif = 3;      // "GIF"
constexpr int gfJpeg = 4;     // FF D8
constexpr int gfJpeg2000 = 5; // extension only
constexpr int gfWb1 = 6;      // extension only
constexpr int gfShelter = 7;  // 07 00 00 00 "Shelter"

// The size window of the PNG, GIF, JPEG and WB1 paths: width and height each in 1..32768.
constexpr int MaxGraphicDimension = 32768;

// Decode scale of the JPEG path.
enum TJPEGScale { jsFullSize, jsHalf, jsQuarter, jsEighth };

// The format code of the file. Reads at most eleven bytes; an unreadable file gives gfError and
// one log line. A missing file: the user sees FileExistsNotify's box, then EAssertionFailed.
int DetectGraphFormat(const QString& FileName);

// A new bitmap or nullptr. UseWic sends PNG, GIF and JPEG files to the general decoder;
// Verbose adds a verbose log line after a successful JPEG load. Raises only for a missing file
// (assertion failure after the box), for JPEG-2000 files ("Jpeg2000 not supported yet on Win
// 64 bit!") and for what a Shelter file raises.
std::unique_ptr<TBitmap> LoadGraphic(const QString& FileName, bool Verbose, bool UseWic);

// LoadGraphic(FileName, false, true) delivered as an 8-bit gray bitmap whose pixel bytes are
// gray levels (see below), or nullptr. Errors of the conversion are logged and give nullptr;
// what LoadGraphic raises reaches the caller.
std::unique_ptr<TBitmap> LoadGraphicGray(const QString& FileName);

// As LoadGraphicGray, into Target (must not be nullptr: assertion failure). When nothing could
// be loaded, EInvalidGraphic "Cannot load image: " + FileName is raised; Target is changed only
// when the whole load and conversion succeeded.
void LoadGraphicGrayInto(const QString& FileName, TBitmap* Target);

// The decoder paths. Each begins with the missing-file precondition of DetectGraphFormat and
// returns a new bitmap or nullptr (decoder errors logged; an image outside the size window gives
// nullptr without a log line).
std::unique_ptr<TBitmap> LoadBmp(const QString& FileName);
std::unique_ptr<TBitmap> LoadPng(const QString& FileName);
// FrameCount: the number of frames of the file; 0 on failure.
std::unique_ptr<TBitmap> LoadGifFrames(const QString& FileName, int& FrameCount);
std::unique_ptr<TBitmap> LoadGif(const QString& FileName);
// Scale divides width and height by 1, 2, 4 or 8 (rounded up) while decoding.
std::unique_ptr<TBitmap> LoadJpeg(const QString& FileName, TJPEGScale Scale);
std::unique_ptr<TBitmap> LoadWithWic(const QString& FileName);
std::unique_ptr<TBitmap> LoadWb1(const QString& FileName);

// ---- shared with the WB1 and Shelter units ---------------------------------------------------

// The most memory, in MiB, any decoded image may take: a quarter of the machine's physical
// memory (the decoded image, its conversion and the bitmap must all fit), at most the largest
// bitmap buffer.
int DecoderAllocationLimitMB();

// Decodes an image held in memory; Format forces the decoder ("jpeg") or, when empty, lets the
// content decide. EInvalidGraphic with the decoder's message when it fails.
//
// Every decoder of the loader (these and the paths above) is held to what its data could hold:
// an image whose header claims more pixels than the format could code in the bytes at hand
// (one bit per 8 x 8 block for JPEG, the deflate limit for PNG, ...) and more than 32 MiB is
// refused with EInvalidGraphic before anything is decoded, and the decoder may allocate no
// more than that budget. A small file that claims a huge image thus costs neither memory nor
// time; a large image of many megabytes still loads.
QImage DecodeImageBytes(const QByteArray& Data, const QByteArray& Format);

// The one-line log form of a caught decoder error: "ClassName: message - FileName" at error
// level. Errors that are not ours (std::bad_alloc, ...) are named as the platform would name
// them (EOutOfMemory).
void LogCaughtError(const std::exception& Error, const QString& FileName);
