#pragma once
// Controls the platform has and Qt lacks: the radio group, the shape, the labeled edit, the
// toggle switch and the image view TImage.

#include "Graphics.h"
#include "Views.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QImage>
#include <QList>
#include <QPointF>
#include <QRect>
#include <QStringList>
#include <QWidget>

#include <functional>

class QButtonGroup;
class QGridLayout;
class QLabel;
class QLineEdit;

// ---- Radio group ----------------------------------------------------------------------------

// A titled box of radio buttons made from a list of texts, in Columns columns (filled top to
// bottom). ItemIndex is the checked one, -1 when none.
class TRadioGroup : public QGroupBox {
  Q_OBJECT
public:
  explicit TRadioGroup(QWidget* Parent = nullptr);

  QStringList Items() const { return FItems; }
  // New buttons; none is checked afterwards.
  void SetItems(const QStringList& Value);
  int Columns() const { return FColumns; }
  void SetColumns(int Value); // at least 1

  int ItemIndex() const;
  // -1, or an index outside the items, checks none.
  void SetItemIndex(int Value);
  QAbstractButton* Button(int Index) const;

  // After the user (or SetItemIndex) changed the checked button.
  std::function<void()> OnClick;

private:
  void Rebuild();

  QStringList FItems;
  int FColumns = 1;
  QButtonGroup* FGroup;
  QGridLayout* FLayout;
};

// ---- Shape ----------------------------------------------------------------------------------

enum TShapeType { stRectangle, stSquare, stRoundRect, stRoundSquare, stEllipse, stCircle };

// A filled geometric figure. Colours are platform colours (0x00BBGGRR or a system colour), kept
// as given so that a system colour survives a save and load.
class TShape : public QWidget {
  Q_OBJECT
public:
  explicit TShape(QWidget* Parent = nullptr);

  TShapeType Shape() const { return FShape; }
  void SetShape(TShapeType Value);
  TColor BrushColor() const { return FBrushColor; }
  void SetBrushColor(TColor Value);
  TColor PenColor() const { return FPenColor; }
  void SetPenColor(TColor Value);
  int PenWidth() const { return FPenWidth; }
  void SetPenWidth(int Value);

protected:
  void paintEvent(QPaintEvent* Event) override;

private:
  TShapeType FShape = stRectangle;
  TColor FBrushColor = clWhite;
  TColor FPenColor = clBlack;
  int FPenWidth = 1;
};

// ---- Labeled edit ---------------------------------------------------------------------------

enum TLabelPosition { lpAbove, lpBelow, lpLeft, lpRight };

// A one-line edit with its caption label.
class TCustomLabeledEdit : public QWidget {
  Q_OBJECT
public:
  explicit TCustomLabeledEdit(QWidget* Parent = nullptr);

  QString Text() const;
  void SetText(const QString& Value);
  QLabel* EditLabel() const { return FLabel; }
  QLineEdit* Edit() const { return FEdit; }
  TLabelPosition LabelPosition() const { return FPosition; }
  void SetLabelPosition(TLabelPosition Value);
  // Pixels between the label and the edit.
  int LabelSpacing() const;
  void SetLabelSpacing(int Value);

private:
  void Arrange();

  QLabel* FLabel;
  QLineEdit* FEdit;
  QGridLayout* FLayout;
  TLabelPosition FPosition = lpAbove;
};

class TLabeledEdit : public TCustomLabeledEdit {
  Q_OBJECT
public:
  using TCustomLabeledEdit::TCustomLabeledEdit;
};

// ---- Toggle switch --------------------------------------------------------------------------

enum TToggleSwitchState { tssOff, tssOn };

// An on/off switch: a rounded track with a thumb and the caption of the current state.
class TToggleSwitch : public QAbstractButton {
  Q_OBJECT
public:
  explicit TToggleSwitch(QWidget* Parent = nullptr);

  TToggleSwitchState State() const { return isChecked() ? tssOn : tssOff; }
  void SetState(TToggleSwitchState Value) { setChecked(Value == tssOn); }
  QString StateCaptionOff() const { return FCaptionOff; }
  QString StateCaptionOn() const { return FCaptionOn; }
  void SetStateCaptions(const QString& Off, const QString& On);

  QSize sizeHint() const override;

protected:
  void paintEvent(QPaintEvent* Event) override;

private:
  QString FCaptionOff = QStringLiteral("Off");
  QString FCaptionOn = QStringLiteral("On");
};

// ---- Image view -----------------------------------------------------------------------------

// Shows a copy of a bitmap. Stretch scales the picture to the view; Proportional keeps its
// aspect ratio when it is scaled and shrinks a picture larger than the view even without
// Stretch (never enlarging one); Center centres it, else it sits in the top left corner.
// Enlarged pictures show their pixels sharply, reduced ones are smoothed.
//
// Beyond the platform's control, for views that ask for it (SetZoomable): the mouse wheel zooms
// around the cursor, a drag pans, a double-click fits the picture again; while the pointer is
// over the picture a line in the view's corner tells the position and the value there. Boxes
// given with SetOverlayBoxes are drawn over the picture at screen scale, at least two screen
// pixels wide whatever the zoom; the selected one stands out.
class TImage : public QWidget, public IImageView {
  Q_OBJECT
public:
  explicit TImage(QWidget* Parent = nullptr);

  void ShowBitmap(const TBitmap& Bitmap) override;
  // As ShowBitmap, taking the bitmap's pixels instead of copying them (Bitmap is left empty).
  void TakeBitmap(TBitmap& Bitmap);
  // Repaints at once, also while a calculation blocks the event loop.
  void Update() override;
  // The image as it is, through LoadPictureFile (BMP by our reader, other formats by the loader's
  // bounded decoders). The picture is unchanged when the file cannot be read: EFOpenError or
  // EInvalidGraphic reach the caller.
  void LoadFromFile(const QString& FileName) override;
  bool Stretch() const override { return FStretch; }
  void SetStretch(bool Value) override;
  bool Proportional() const { return FProportional; }
  void SetProportional(bool Value);
  bool Center() const { return FCenter; }
  void SetCenter(bool Value);

  const TBitmap& Picture() const { return FPicture; }
  // Empties the picture.
  void Clear();
  // Where the picture is drawn inside the view (empty when there is no picture).
  QRect DestRect() const;

  // ---- zoom, pan, overlay ----
  bool Zoomable() const { return FZoomable; }
  void SetZoomable(bool Value);
  // True while the picture is placed as Stretch, Proportional and Center say.
  bool Fitted() const { return FFitted; }
  // Back to the fitted placement.
  void FitToView();
  // Screen pixels per picture pixel now.
  double Scale() const;
  // Zooms by Factor, the picture point under ViewPoint staying where it is.
  void ZoomAt(QPointF ViewPoint, double Factor);
  // The picture point under a view point, and back.
  QPointF PictureAt(QPointF ViewPoint) const;
  QPointF ViewAt(QPointF PicturePoint) const;
  // Boxes in picture coordinates, drawn over the picture; a new picture of another size drops
  // them.
  void SetOverlayBoxes(const QList<QRect>& Boxes);
  const QList<QRect>& OverlayBoxes() const { return FBoxes; }
  // The box that stands out (-1: none); a box outside the view is brought into sight.
  void SetSelectedBox(int Index);
  int SelectedBox() const { return FSelected; }
  // The corner line tells the pixel's gray level (or its red, green and blue) after the position,
  // and then what this adds for the point, when it is given and says something.
  std::function<QString(QPoint PicturePoint)> ExtraValueText;
  // The corner line now ("x 12, y 34: 200"); empty while the pointer is not over the picture.
  QString HoverText() const;

protected:
  void paintEvent(QPaintEvent* Event) override;
  void wheelEvent(QWheelEvent* Event) override;
  void mousePressEvent(QMouseEvent* Event) override;
  void mouseMoveEvent(QMouseEvent* Event) override;
  void mouseReleaseEvent(QMouseEvent* Event) override;
  void mouseDoubleClickEvent(QMouseEvent* Event) override;
  void leaveEvent(QEvent* Event) override;
  void resizeEvent(QResizeEvent* Event) override;

private:
  // The picture changed: the fitted cache goes, the zoom stays for a picture of the same size.
  void PictureChanged(QSize OldSize);
  QString DefaultValueText(QPoint P) const;
  // Keeps a zoomed picture from leaving the view entirely.
  void ClampOrigin();

  TBitmap FPicture;
  QImage FImage;       // FPicture as drawn
  QImage FFittedCache; // FImage scaled to DestRect's size, made at the first paint that needs it
  bool FStretch = false;
  bool FProportional = false;
  bool FCenter = false;
  bool FZoomable = false;
  bool FFitted = true;
  double FScale = 1; // while not fitted
  QPointF FOrigin;   // view position of the picture's top-left corner, while not fitted
  QList<QRect> FBoxes;
  int FSelected = -1;
  bool FDragging = false;
  QPointF FDragFrom;
  QPoint FHover{-1, -1}; // picture point under the pointer; -1 when none
};
