#pragma once
// The WB1 container: one JPEG whose first 100 bytes are stored scrambled.
//
// Layout: 8-byte signature "WWBB0000" or "WWBB1111"; block X (100 bytes); block Y (100 bytes,
// bytes 100..199 of the JPEG, plain); the JPEG's bytes from 200 on, plain. JPEG byte i (0..99)
// is Y[i] xor (not X[i]) xor K, where K is the key byte of the signature.
//
// Also the JPEG encoder helper that the Shelter file stores its image with.

#include "Graphics.h"
#include "ccStreamMem.h"

#include <QByteArray>
#include <QImage>
#include <QString>

#include <cstdint>
#include <memory>

// The two signatures and their key bytes; the same values serve wherever WB1 files are read.
inline const QByteArray Wb1Signature0000 = QByteArrayLiteral("WWBB0000");
inline const QByteArray Wb1Signature1111 = QByteArrayLiteral("WWBB1111");
constexpr std::uint8_t Wb1Key0000 = 0x5A;
constexpr std::uint8_t Wb1Key1111 = 0xC3;

// Sizes of the layout.
constexpr int Wb1SignatureSize = 8;
constexpr int Wb1BlockSize = 100;
constexpr int Wb1HeaderSize = Wb1SignatureSize + 2 * Wb1BlockSize; // 208

class TWb1Obj {
public:
  TWb1Obj();
  TWb1Obj(const TWb1Obj&) = delete;
  TWb1Obj& operator=(const TWb1Obj&) = delete;

  // The file last loaded.
  const QString& FileName() const { return FFileName; }

  // Empties JpgStream and FileName; InternalJPG stays as it is.
  void Clear();
  // True when the file carried a WB1 signature and was rebuilt and decoded. Without a
  // signature: false, JpgStream empty. A file shorter than its 208-byte header raises the
  // stream's read error; rebuilt bytes that are no JPEG raise the decoder's EInvalidGraphic; a
  // missing file raises EFOpenError.
  [[nodiscard]] bool LoadFromFile(const QString& FullFileName);
  // Writes the rebuilt JPEG bytes to FullFileName (created or overwritten).
  void SaveAsJpg(const QString& FullFileName);

  // The rebuilt JPEG bytes.
  std::unique_ptr<TVexaMemStream> JpgStream;
  // The decoded image.
  std::unique_ptr<QImage> InternalJPG;

private:
  void DecodeJpg();

  QString FFileName;
};

// The JPEG encoding (24-bit colour) of Bitmap at Quality 1..100 (ERangeError otherwise, before
// anything is encoded) in a new memory stream standing at its end. An encoder failure (an empty
// bitmap, ...) raises EInvalidGraphic.
std::unique_ptr<TVexaMemStream> BitmapToJpegStream(const TBitmap& Bitmap, int Quality);
