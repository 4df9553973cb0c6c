#pragma once
// In-memory image and string-list views for tests: they record what the code under test shows.

#include "Views.h"

// Records what it is given: the last picture, how often it was shown and repainted, the files
// it loaded.
class TMemoryImageView : public IImageView {
public:
  void ShowBitmap(const TBitmap& Bitmap) override;
  void Update() override { ++FRepaintCount; }
  // BMP files through TBitmap, every other format through the Qt image readers;
  // EFOpenError for a missing file, EInvalidGraphic for one no reader decodes.
  void LoadFromFile(const QString& FileName) override;
  bool Stretch() const override { return FStretch; }
  void SetStretch(bool Value) override { FStretch = Value; }

  const TBitmap& Picture() const { return FPicture; }
  int ShowCount() const { return FShowCount; }
  int RepaintCount() const { return FRepaintCount; }
  const QStringList& LoadedFiles() const { return FLoadedFiles; }

private:
  TBitmap FPicture;
  int FShowCount = 0;
  int FRepaintCount = 0;
  bool FStretch = false;
  QStringList FLoadedFiles;
};

// Records the lines and the update calls. An EndUpdate without BeginUpdate is a caller's
// fault and raises EAssertionFailed.
class TMemoryStringListView : public IStringListView {
public:
  void Clear() override;
  void Append(const QString& Line) override;
  void BeginUpdate() override;
  void EndUpdate() override;

  const QStringList& Lines() const { return FLines; }
  int UpdateDepth() const { return FUpdateDepth; }
  int BeginUpdateCount() const { return FBeginUpdateCount; }
  int ClearCount() const { return FClearCount; }
  // Lines appended while no update was suspended.
  int AppendsOutsideUpdate() const { return FAppendsOutsideUpdate; }

private:
  QStringList FLines;
  int FUpdateDepth = 0;
  int FBeginUpdateCount = 0;
  int FClearCount = 0;
  int FAppendsOutsideUpdate = 0;
};
