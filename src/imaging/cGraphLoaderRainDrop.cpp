/*
 * Reads and writes the Shelter file. LoadFromFile checks the header, reads the stored size and the
 * parameter block, decodes the embedded JPEG into OrigImage, checks its size and the marker, then
 * reads the column-ordered mask into PixelMap. SaveToFile writes the same layout in the same
 * order, storing the image through BitmapToJpegStream and the mask as the fuchsia pixels of a
 * bitmap. RRaindropParams reads and writes its own block inside the stream, so both directions
 * must call it at the same point. LoadShelter keeps only the image.
 */
#include "cGraphLoaderRainDrop.h"

#include "Errors.h"
#include "FileUtils.h"
#include "cGraphCodec.h"
#include "cGraphLoaderWB1.h"
#include "ccIO.h"
#include "ccStreamBuff.h"
#include "ccStreamMem.h"

namespace {

const QString RainDropExt = QStringLiteral(".RainDrop");

} // namespace

// ---- RRaindropParams -------------------------------------------------------------------------

void RRaindropParams::SetDamping(int Value) {
  // The bounds are inclusive: 1 and 99 are stored, while 0 and 100 leave FDamping unchanged.
  if (Value >= MinWaterDamping && Value <= MaxWaterDamping)
    FDamping = std::uint8_t(Value);
}

void RRaindropParams::SetDefaults() {
  FDamping = 15;
  TargetFPS = 24;
  WaveAplitude = 1;
  WaveTravelDist = 50;
  DropInterval = 150;
}

void RRaindropParams::WriteToStream(TVexaBuffStream& Stream) const {
  Stream.WriteInteger(FDamping);
  Stream.WriteInteger(TargetFPS);
  Stream.WriteInteger(WaveAplitude);
  Stream.WriteInteger(WaveTravelDist);
  Stream.WriteInteger(DropInterval);
  // The padding brings the block to 84 bytes: five 4-byte numbers and 64 zero bytes.
  // ReadFromStream skips the same count.
  Stream.WritePadding(ParamsPadding);
}

void RRaindropParams::ReadFromStream(TVexaBuffStream& Stream) {
  const std::int32_t damping = Stream.ReadInteger();
  // Checked first so that a damping out of range raises ERangeError instead of being silently
  // ignored by SetDamping.
  RangeCheck(damping, MinWaterDamping, MaxWaterDamping);
  SetDamping(damping);
  TargetFPS = Stream.ReadInteger();
  WaveAplitude = Stream.ReadInteger();
  WaveTravelDist = Stream.ReadInteger();
  DropInterval = Stream.ReadInteger();
  Stream.ReadPadding(ParamsPadding);
}

// ---- TRainShelter ----------------------------------------------------------------------------

TRainShelter::TRainShelter() {
  Params.SetDefaults();
}

void TRainShelter::ClearImage() {
  FileName.clear();
  OrigImage.reset();
}

bool TRainShelter::LoadFromFile(const QString& AFileName) {
  // Cleared first, so a false return leaves no image from an earlier load, while FileName is
  // already set to the new file.
  ClearImage();
  FileName = AFileName;
  const std::unique_ptr<TVexaBuffStream> stream = TVexaBuffStream::CreateRead(AFileName);
  if (stream->ReadHeader(ShelterSignature) != ShelterVersion)
    return false;

  // RangeCast raises ERangeError for a stored value above the signed 32-bit range instead of
  // letting it become a negative size.
  const int W = RangeCast<std::int32_t>(stream->ReadCardinal());
  const int H = RangeCast<std::int32_t>(stream->ReadCardinal());
  Params.ReadFromStream(*stream);
  stream->ReadPadding(ShelterPadding);

  const std::int32_t J = stream->ReadInteger();
  OrigImage = std::make_unique<TBitmap>();
  {
    TVexaMemStream jpeg;
    // With J of zero or less nothing is copied, and the decoder is handed empty bytes.
    if (J > 0)
      jpeg.CopyFrom(*stream, J, TVexaMemStream::CopyBufferSize);
    jpeg.SetPosition(0);
    const QImage image = DecodeImageBytes(jpeg.Bytes(), QByteArrayLiteral("jpeg"));
    OrigImage->AssignQImage(image);
  }
  // Compared after decoding because the JPEG carries its own size, while the mask below is sized
  // by the stored W and H.
  if (OrigImage->Width() != W || OrigImage->Height() != H)
    throw Exception(QStringLiteral("Invalid BMP size!"));
  if (stream->ReadCardinal() != ShelterVerification)
    throw Exception(QStringLiteral("Invalid verification!"));

  // The stored size comes from the file: the mask must be there in full before it is allocated.
  const std::int64_t maskBytes = std::int64_t(W) * H;
  // For example, W = H = 10000 needs 100,000,000 mask bytes left in the file, one per pixel.
  if (maskBytes > stream->Remaining())
    stream->RaiseReadError();
  TPixelMap map(std::size_t(W), std::vector<bool>(std::size_t(H), false));
  // Column by column, x outer and y inner, which is the same order SaveToFile writes.
  for (int x = 0; x < W; ++x)
    for (int y = 0; y < H; ++y)
      map[std::size_t(x)][std::size_t(y)] = stream->ReadBoolean();
  PixelMap = std::move(map);
  return true;
}

void TRainShelter::SaveToFile(const QString& AFileName, const TBitmap* Mask) {
  Assert(Mask != nullptr);
  Assert(OrigImage != nullptr);
  FileName = AFileName;
  // The file is replaced only once it is complete: a failed or interrupted save leaves the old
  // one.
  TFileReplacement file(AFileName);
  const auto stream = std::make_unique<TVexaBuffStream>(file);
  stream->WriteHeader(ShelterSignature, ShelterVersion);
  const int W = OrigImage->Width();
  const int H = OrigImage->Height();
  stream->WriteCardinal(std::uint32_t(W));
  stream->WriteCardinal(std::uint32_t(H));
  Params.WriteToStream(*stream);
  stream->WritePadding(ShelterPadding);

  {
    const std::unique_ptr<TVexaMemStream> jpeg = BitmapToJpegStream(*OrigImage, ShelterJpegQuality);
    jpeg->SetPosition(0);
    // The length goes before the bytes so the reader knows how many to copy. RangeCast raises for
    // a JPEG beyond the signed 32-bit range.
    stream->WriteInteger(RangeCast<std::int32_t>(jpeg->Size()));
    if (jpeg->Size() > 0)
      stream->CopyFrom(*jpeg, jpeg->Size(), TVexaMemStream::CopyBufferSize);
  }
  stream->WriteCardinal(ShelterVerification);

  const TCanvas& mask = Mask->Canvas();
  for (int x = 0; x < W; ++x)
    for (int y = 0; y < H; ++y)
      stream->WriteBoolean(mask.Pixels(x, y) == clFuchsia);
  // Close comes before Commit, so the stream has finished with the file when it takes the old
  // one's place.
  stream->Close();
  file.Commit();
}

void TRainShelter::Save(const TBitmap* Mask) {
  if (IsRainDropExt(FileName)) {
    SaveToFile(FileName, Mask);
    return;
  }
  const QString ext = UpperExt(FileName);
  // For example, "photo.png" becomes "photo.RainDrop". SaveToFile then sets FileName to the new
  // name.
  SaveToFile(FileName.left(FileName.size() - ext.size()) + RainDropExt, Mask);
}

// ---- free functions --------------------------------------------------------------------------

bool IsRainDropExt(const QString& FileName) {
  return UpperExt(FileName) == RainDropExt.toUpper();
}

std::unique_ptr<TBitmap> LoadShelter(const QString& FileName) {
  TRainShelter shelter;
  if (!shelter.LoadFromFile(FileName))
    return nullptr;
  // Only the image leaves; the parameters and the mask are dropped with the shelter.
  return std::move(shelter.OrigImage);
}
