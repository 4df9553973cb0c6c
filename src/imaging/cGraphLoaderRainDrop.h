#pragma once
// The Shelter file (extension ".RainDrop"): one image stored as a JPEG, the parameters of a
// water-drop effect and a per-pixel mask.
//
// Layout (little-endian): header "Shelter" version 1 (counted signature, 16-bit version);
// W and H (unsigned 32-bit); the 84-byte parameter block (damping, TargetFPS, WaveAplitude,
// WaveTravelDist, DropInterval as signed 32-bit, then 64 zero bytes); 940 zero bytes; J (signed
// 32-bit) and J bytes of JPEG; the marker 0x50505050; W·H mask bytes, column by column (x outer,
// y inner), 1 = masked. 1053 + J + W·H bytes in all.

#include "Graphics.h"

#include <QString>

#include <cstdint>
#include <memory>
#include <vector>

class TVexaBuffStream;

// The damping's range (the subrange type of the effect).
constexpr int MinWaterDamping = 1;
constexpr int MaxWaterDamping = 99;

// The mark that follows the JPEG: the bytes "PPPP".
constexpr std::uint32_t ShelterVerification = 0x50505050;
inline const QByteArray ShelterSignature = QByteArrayLiteral("Shelter");
constexpr std::uint16_t ShelterVersion = 1;
// Zero bytes after the parameter block.
constexpr int ShelterPadding = 940;
// The JPEG quality the image is stored with.
constexpr int ShelterJpegQuality = 70;

struct RRaindropParams {
  std::uint8_t FDamping = 0;
  std::int32_t TargetFPS = 0;
  std::int32_t WaveAplitude = 0;
  std::int32_t WaveTravelDist = 0;
  std::int32_t DropInterval = 0;

  // Bytes after the five numbers of the parameter block.
  static constexpr int ParamsPadding = 64;

  std::uint8_t Damping() const { return FDamping; }
  // Stores Value only when it lies in 1..99; other values are ignored.
  void SetDamping(int Value);
  // Damping 15, TargetFPS 24, WaveAplitude 1, WaveTravelDist 50, DropInterval 150.
  void SetDefaults();
  // The 84-byte parameter block.
  void WriteToStream(TVexaBuffStream& Stream) const;
  // A damping outside 1..99 raises ERangeError.
  void ReadFromStream(TVexaBuffStream& Stream);

  friend bool operator==(const RRaindropParams&, const RRaindropParams&) = default;
};

// The mask as read from a file, indexed [x][y].
using TPixelMap = std::vector<std::vector<bool>>;

class TRainShelter {
public:
  // Parameters start from SetDefaults, so that a file saved from a new object reads back.
  TRainShelter();
  TRainShelter(const TRainShelter&) = delete;
  TRainShelter& operator=(const TRainShelter&) = delete;

  // Loads any image file (LoadGraphic(AFileName, true, true)) as the image; true when it loaded.
  [[nodiscard]] bool ImportImage(const QString& AFileName);
  // Reads a Shelter file. False (no exception) when the signature is not "Shelter" or the
  // version is not 1. Raises ERangeError for a width, height or damping out of range,
  // EInvalidGraphic for a JPEG the decoder rejects, "Invalid BMP size!" when the image's size
  // is not the stored one, "Invalid verification!" for a wrong marker and the stream's read
  // error for a file that ends early or whose mask it cannot hold (checked before the mask is
  // allocated). After an error the object's state is partial and meant to be discarded.
  [[nodiscard]] bool LoadFromFile(const QString& AFileName);
  // Writes OrigImage, Params and Mask (a pixel is masked when it is exactly clFuchsia; pixels
  // outside Mask are not) to AFileName, which becomes FileName. Mask and OrigImage must exist
  // (assertion failures). The file is replaced as a whole (TFileReplacement): after a failure
  // the old file is as it was.
  void SaveToFile(const QString& AFileName, const TBitmap* Mask);
  // SaveToFile(FileName), with the extension changed to ".RainDrop" unless it already is one.
  void Save(const TBitmap* Mask);

  RRaindropParams Params;
  std::unique_ptr<TBitmap> OrigImage;
  QString FileName;
  TPixelMap PixelMap;

private:
  void ClearImage();
};

// The extension (with its dot) is ".RainDrop", ignoring letter case.
bool IsRainDropExt(const QString& FileName);

// A new bitmap with the image of the Shelter file, or nullptr when the file is not a Shelter
// file of version 1. Errors of TRainShelter::LoadFromFile reach the caller.
[[nodiscard]] std::unique_ptr<TBitmap> LoadShelter(const QString& FileName);
