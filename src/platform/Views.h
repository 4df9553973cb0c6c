#pragma once
// The two views the matching code draws into, so that it needs no widgets: an image view (the
// image control) and a string-list view (the list box). Widgets implement them in the GUI; tests
// use in-memory versions (tests/support/MemoryViews.h).

#include "Graphics.h"

#include <QString>
#include <QStringList>

class IImageView {
public:
  virtual ~IImageView() = default;
  // The view's picture becomes a copy of the bitmap; later changes of the bitmap do not show.
  virtual void ShowBitmap(const TBitmap& Bitmap) = 0;
  // Repaints the view at once, also while a calculation blocks the event loop.
  virtual void Update() = 0;
  // The view loads its picture from the file itself. Errors of the file reach the caller.
  virtual void LoadFromFile(const QString& FileName) = 0;
  virtual bool Stretch() const = 0;
  virtual void SetStretch(bool Value) = 0;
};

class IStringListView {
public:
  virtual ~IStringListView() = default;
  virtual void Clear() = 0;
  virtual void Append(const QString& Line) = 0;
  // Suspends repainting until the matching EndUpdate; calls nest.
  virtual void BeginUpdate() = 0;
  virtual void EndUpdate() = 0;
};
