/*
 * Test doubles for the image and string-list views: each call stores what it was given and raises
 * a counter, so a test can check afterwards what the code under test showed and how often.
 */
#include "MemoryViews.h"

#include "Errors.h"

#include <QFile>
#include <QImage>
#include <QImageReader>

void TMemoryImageView::ShowBitmap(const TBitmap& Bitmap) {
  FPicture.Assign(&Bitmap);
  ++FShowCount;
}

void TMemoryImageView::LoadFromFile(const QString& FileName) {
  QFile file(FileName);
  if (!file.open(QIODevice::ReadOnly))
    throw EFOpenError(
        QStringLiteral("Cannot open file \"%1\". %2").arg(FileName, file.errorString()));
  // Only the first two bytes choose the loader, and a file starting with "BM" goes to TBitmap.
  // peek leaves the file unread, and the file is closed before either loader opens it again by
  // name.
  const bool bmp = file.peek(2) == "BM";
  file.close();
  if (bmp) {
    FPicture.LoadFromFile(FileName);
  } else {
    // Qt's own allocation limit stays: a small file that claims a huge image costs nothing.
    QImageReader reader(FileName);
    const QImage image = reader.read();
    if (image.isNull())
      throw EInvalidGraphic(
          QStringLiteral("Cannot load image \"%1\": %2").arg(FileName, reader.errorString()));
    FPicture.AssignQImage(image);
  }
  // Both failure paths throw before this line, so only files that loaded are recorded.
  FLoadedFiles.append(FileName);
}

void TMemoryStringListView::Clear() {
  FLines.clear();
  ++FClearCount;
}

void TMemoryStringListView::Append(const QString& Line) {
  FLines.append(Line);
  // Lines added between BeginUpdate and the matching EndUpdate are not counted here, so a test can
  // tell whether the caller batched its appends.
  if (FUpdateDepth == 0)
    ++FAppendsOutsideUpdate;
}

void TMemoryStringListView::BeginUpdate() {
  ++FUpdateDepth;
  ++FBeginUpdateCount;
}

void TMemoryStringListView::EndUpdate() {
  // An unmatched EndUpdate raises before the depth is lowered, so the depth never goes below zero.
  Assert(FUpdateDepth > 0, QStringLiteral("EndUpdate without BeginUpdate"));
  --FUpdateDepth;
}
