/*
 * Builds the library's custom controls on Qt widgets: a radio group that lays out its buttons in
 * columns, a painted shape, an edit with a movable label, a painted on-off switch and a picture
 * view. Each setter stores its value and then either rebuilds a child layout or calls update, so
 * that the next paintEvent draws the new state. The picture view keeps the picture, a QImage
 * converted from it for painting and a cached reduced copy. It shows the image either fitted by
 * the stretch, proportional and centre settings, or at a free zoom and origin set by the wheel and
 * by dragging. PictureAt and ViewAt convert between the view's and the picture's coordinates in
 * both modes.
 */
#include "ExtCtrls.h"

#include "ColorNames.h"
#include "cGraphPicture.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QRadioButton>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

// ---- TRadioGroup ----------------------------------------------------------------------------

TRadioGroup::TRadioGroup(QWidget* Parent)
    : QGroupBox(Parent), FGroup(new QButtonGroup(this)), FLayout(new QGridLayout(this)) {
  // While the group is exclusive, checking one button unchecks the others.
  FGroup->setExclusive(true);
  // idToggled fires both for the button losing its check and for the one gaining it, and only the
  // gain calls OnClick, so each change of choice gives one click; SetItemIndex from code fires it
  // too.
  connect(FGroup, &QButtonGroup::idToggled, this, [this](int, bool Checked) {
    if (Checked && OnClick)
      OnClick();
  });
}

void TRadioGroup::SetItems(const QStringList& Value) {
  FItems = Value;
  Rebuild();
}

void TRadioGroup::SetColumns(int Value) {
  // Rebuild makes fresh unchecked buttons, so the checked index is read first and restored after.
  const int checked = ItemIndex();
  // At least one column, so Rebuild never divides by zero.
  FColumns = std::max(1, Value);
  Rebuild();
  SetItemIndex(checked);
}

void TRadioGroup::Rebuild() {
  for (QAbstractButton* button : FGroup->buttons()) {
    // Each button leaves the group before it is deleted; deleting the widget also takes it out of
    // the grid.
    FGroup->removeButton(button);
    delete button;
  }
  const int count = int(FItems.size());
  // Items fill column by column, with the row count rounded up. Example: 5 items in 2 columns give
  // 3 rows, items 0 to 2 in column 0 and items 3 and 4 in column 1. With no items rows is 0, but
  // the loop that divides by it never runs.
  const int rows = (count + FColumns - 1) / FColumns;
  for (int i = 0; i < count; ++i) {
    auto* button = new QRadioButton(FItems[i], this);
    FGroup->addButton(button, i);
    FLayout->addWidget(button, i % rows, i / rows);
  }
}

int TRadioGroup::ItemIndex() const {
  // checkedId is -1 when no button is checked.
  return FGroup->checkedId();
}

void TRadioGroup::SetItemIndex(int Value) {
  // Any index outside the items, such as -1, unchecks every button.
  if (Value >= 0 && Value < FItems.size()) {
    FGroup->button(Value)->setChecked(true);
    return;
  }
  // An exclusive group keeps one button checked; none is checked by lifting that for a moment.
  if (QAbstractButton* checked = FGroup->checkedButton()) {
    FGroup->setExclusive(false);
    checked->setChecked(false);
    FGroup->setExclusive(true);
  }
}

QAbstractButton* TRadioGroup::Button(int Index) const {
  // nullptr for an index with no button.
  return FGroup->button(Index);
}

// ---- TShape ---------------------------------------------------------------------------------

TShape::TShape(QWidget* Parent) : QWidget(Parent) {
  resize(65, 65);
}

void TShape::SetShape(TShapeType Value) {
  FShape = Value;
  update();
}

void TShape::SetBrushColor(TColor Value) {
  FBrushColor = Value;
  update();
}

void TShape::SetPenColor(TColor Value) {
  FPenColor = Value;
  update();
}

void TShape::SetPenWidth(int Value) {
  // A width of 0 means no outline in paintEvent.
  FPenWidth = std::max(0, Value);
  update();
}

void TShape::paintEvent(QPaintEvent* /*Event*/) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  if (FPenWidth > 0)
    painter.setPen(QPen(ColorToQColor(FPenColor), FPenWidth));
  else
    painter.setPen(Qt::NoPen);
  painter.setBrush(ColorToQColor(FBrushColor));
  // The pen lies inside the control.
  const int inset = FPenWidth / 2;
  QRectF r = QRectF(rect()).adjusted(inset, inset, -inset - (FPenWidth % 2 ? 1 : 0),
                                     -inset - (FPenWidth % 2 ? 1 : 0));
  // Square, rounded square and circle take the shorter side and centre a square of it.
  if (FShape == stSquare || FShape == stRoundSquare || FShape == stCircle) {
    const qreal side = std::min(r.width(), r.height());
    r = QRectF(r.center().x() - side / 2, r.center().y() - side / 2, side, side);
  }
  switch (FShape) {
  case stRectangle:
  case stSquare:
    painter.drawRect(r);
    break;
  case stRoundRect:
  case stRoundSquare: {
    // The corner radius is a quarter of the shorter side.
    const qreal radius = std::min(r.width(), r.height()) / 4;
    painter.drawRoundedRect(r, radius, radius);
    break;
  }
  case stEllipse:
  case stCircle:
    painter.drawEllipse(r);
    break;
  }
}

// ---- TCustomLabeledEdit ---------------------------------------------------------------------

TCustomLabeledEdit::TCustomLabeledEdit(QWidget* Parent)
    : QWidget(Parent), FLabel(new QLabel(this)), FEdit(new QLineEdit(this)),
      FLayout(new QGridLayout(this)) {
  FLayout->setContentsMargins(0, 0, 0, 0);
  // The grid's spacing is the gap between label and edit that LabelSpacing reads and sets.
  FLayout->setSpacing(3);
  // The label's mnemonic gives focus to the edit, and focus given to the whole control passes on
  // to the edit.
  FLabel->setBuddy(FEdit);
  setFocusProxy(FEdit);
  Arrange();
}

QString TCustomLabeledEdit::Text() const {
  return FEdit->text();
}

void TCustomLabeledEdit::SetText(const QString& Value) {
  FEdit->setText(Value);
}

void TCustomLabeledEdit::SetLabelPosition(TLabelPosition Value) {
  FPosition = Value;
  Arrange();
}

int TCustomLabeledEdit::LabelSpacing() const {
  return FLayout->spacing();
}

void TCustomLabeledEdit::SetLabelSpacing(int Value) {
  FLayout->setSpacing(std::max(0, Value));
}

void TCustomLabeledEdit::Arrange() {
  // Both widgets come out of the grid first, so that a new position never leaves one of them in
  // two cells.
  FLayout->removeWidget(FLabel);
  FLayout->removeWidget(FEdit);
  switch (FPosition) {
  case lpAbove:
    FLayout->addWidget(FLabel, 0, 0);
    FLayout->addWidget(FEdit, 1, 0);
    break;
  case lpBelow:
    FLayout->addWidget(FEdit, 0, 0);
    FLayout->addWidget(FLabel, 1, 0);
    break;
  case lpLeft:
    FLayout->addWidget(FLabel, 0, 0);
    FLayout->addWidget(FEdit, 0, 1);
    break;
  case lpRight:
    FLayout->addWidget(FEdit, 0, 0);
    FLayout->addWidget(FLabel, 0, 1);
    break;
  }
}

// ---- TToggleSwitch --------------------------------------------------------------------------

TToggleSwitch::TToggleSwitch(QWidget* Parent) : QAbstractButton(Parent) {
  // A click toggles the checked state, and paintEvent draws that state as on or off.
  setCheckable(true);
  setCursor(Qt::PointingHandCursor);
}

void TToggleSwitch::SetStateCaptions(const QString& Off, const QString& On) {
  FCaptionOff = Off;
  FCaptionOn = On;
  updateGeometry();
  update();
}

QSize TToggleSwitch::sizeHint() const {
  const QFontMetrics metrics(font());
  // The track is the font height plus 6 pixels tall and twice that wide, and the caption starts 6
  // pixels after it. The hint is wide enough for the longer caption, so toggling never changes it.
  const int h = metrics.height() + 6;
  const int caption =
      std::max(metrics.horizontalAdvance(FCaptionOff), metrics.horizontalAdvance(FCaptionOn));
  return QSize(2 * h + 6 + caption, h);
}

void TToggleSwitch::paintEvent(QPaintEvent* /*Event*/) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPalette& pal = palette();
  // The track is never taller than the control.
  const int h = std::min(height(), QFontMetrics(font()).height() + 6);
  // Half-pixel offsets put the 1-pixel antialiased outline on whole pixels. Example: h = 20 gives
  // a track 39 wide and 19 tall.
  const QRectF track(0.5, (height() - h) / 2.0 + 0.5, 2.0 * h - 1, h - 1.0);
  const bool on = isChecked();
  const QColor fill = !isEnabled() ? pal.color(QPalette::Disabled, QPalette::Button)
                      : on         ? pal.color(QPalette::Highlight)
                                   : pal.color(QPalette::Base);
  painter.setPen(QPen(pal.color(on ? QPalette::Highlight : QPalette::Text), 1));
  painter.setBrush(fill);
  painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
  // The knob is a circle 3 pixels inside the track, at the right end when on and the left end when
  // off. Example: a track 19 tall gives a knob 13 across.
  const qreal d = track.height() - 6;
  const qreal x = on ? track.right() - 3 - d : track.left() + 3;
  painter.setPen(Qt::NoPen);
  painter.setBrush(on ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::Text));
  painter.drawEllipse(QRectF(x, track.top() + 3, d, d));
  if (hasFocus()) {
    painter.setPen(QPen(pal.color(QPalette::Highlight), 1, Qt::DotLine));
    painter.setBrush(Qt::NoBrush);
    painter.drawRoundedRect(track.adjusted(-1, -1, 1, 1), track.height() / 2, track.height() / 2);
  }
  painter.setPen(
      pal.color(isEnabled() ? QPalette::Active : QPalette::Disabled, QPalette::WindowText));
  // The caption fills the width to the right of the track.
  const QRect caption(int(track.right()) + 6, 0, width() - int(track.right()) - 6, height());
  painter.drawText(caption, Qt::AlignVCenter | Qt::AlignLeft, on ? FCaptionOn : FCaptionOff);
}

// ---- TImage ---------------------------------------------------------------------------------

namespace {

constexpr double MaxScale = 64;    // screen pixels per picture pixel
constexpr double WheelStep = 1.25; // zoom factor of one notch of the wheel
constexpr int BoxPenWidth = 2;     // screen pixels

} // namespace

TImage::TImage(QWidget* Parent) : QWidget(Parent) {
  resize(105, 105);
}

void TImage::ShowBitmap(const TBitmap& Bitmap) {
  // The old size is read before the picture changes, so PictureChanged can tell whether the size
  // changed.
  const QSize old(FPicture.Width(), FPicture.Height());
  FPicture.Assign(&Bitmap);
  PictureChanged(old);
}

void TImage::TakeBitmap(TBitmap& Bitmap) {
  const QSize old(FPicture.Width(), FPicture.Height());
  FPicture.Assign(nullptr);
  FPicture.Swap(Bitmap);
  PictureChanged(old);
}

void TImage::PictureChanged(QSize OldSize) {
  // The QImage is what gets painted, so it is rebuilt on every change, and the reduced copy is
  // dropped because its pixels are stale.
  FImage = FPicture.Empty() ? QImage() : FPicture.ToQImage();
  FFittedCache = QImage();
  // A picture of the same size (the map growing, boxes drawn) keeps the zoom and the boxes.
  if (OldSize != QSize(FPicture.Width(), FPicture.Height())) {
    // A new size starts fitted again and drops the boxes and the selection, which were in the old
    // picture's coordinates.
    FFitted = true;
    FBoxes.clear();
    FSelected = -1;
  }
  update();
}

void TImage::Update() {
  // repaint paints at once, unlike update, which waits for the event loop.
  repaint();
}

void TImage::LoadFromFile(const QString& FileName) {
  TBitmap picture;
  // The file is loaded into a local bitmap first, so if loading throws, the picture already shown
  // stays.
  LoadPictureFile(FileName, picture);
  TakeBitmap(picture);
}

void TImage::SetStretch(bool Value) {
  FStretch = Value;
  // Stretch and proportional change the fitted size, so the reduced copy is dropped; SetCenter
  // only moves the picture and keeps it.
  FFittedCache = QImage();
  update();
}

void TImage::SetProportional(bool Value) {
  FProportional = Value;
  FFittedCache = QImage();
  update();
}

void TImage::SetCenter(bool Value) {
  FCenter = Value;
  update();
}

void TImage::Clear() {
  FPicture.Assign(nullptr);
  FImage = QImage();
  FFittedCache = QImage();
  FFitted = true;
  FBoxes.clear();
  FSelected = -1;
  update();
}

QRect TImage::DestRect() const {
  if (FImage.isNull())
    return QRect();
  // Products of two sizes are formed below, so 64 bits keep them from overflowing int.
  const qint64 pw = FImage.width();
  const qint64 ph = FImage.height();
  const qint64 cw = width();
  const qint64 ch = height();
  qint64 w = pw;
  qint64 h = ph;
  // The picture is scaled when stretched, or when proportional and larger than the view; otherwise
  // it keeps its own size.
  if (FStretch || (FProportional && (pw > cw || ph > ch))) {
    if (FProportional) {
      // The largest size of the picture's shape that fits the view.
      if (cw * ph <= ch * pw) {
        w = cw;
        h = pw > 0 ? cw * ph / pw : 0;
      } else {
        h = ch;
        w = ph > 0 ? ch * pw / ph : 0;
      }
    } else {
      w = cw;
      h = ch;
    }
  }
  qint64 x = 0;
  qint64 y = 0;
  if (FCenter) {
    // Centred, the picture sits at half the leftover space on each axis; otherwise it sits at the
    // top left.
    x = (cw - w) / 2;
    y = (ch - h) / 2;
  }
  return QRect(int(x), int(y), int(w), int(h));
}

void TImage::SetZoomable(bool Value) {
  FZoomable = Value;
  setMouseTracking(Value);
  if (!Value)
    FitToView();
}

void TImage::FitToView() {
  FFitted = true;
  update();
}

double TImage::Scale() const {
  // In free zoom the stored FScale holds; fitted, the scale follows DestRect and therefore the
  // view's size.
  if (!FFitted || FImage.isNull())
    return FScale;
  const QRect dest = DestRect();
  return FImage.width() > 0 ? double(dest.width()) / FImage.width() : 1.0;
}

QPointF TImage::PictureAt(QPointF ViewPoint) const {
  if (FFitted) {
    const QRect dest = DestRect();
    // An empty target maps every point to -1,-1, which lies outside any picture.
    if (dest.isEmpty())
      return QPointF(-1, -1);
    return QPointF((ViewPoint.x() - dest.x()) * FImage.width() / dest.width(),
                   (ViewPoint.y() - dest.y()) * FImage.height() / dest.height());
  }
  // Example: origin 10,20 and scale 2 map view point 30,40 to picture point 10,10.
  return (ViewPoint - FOrigin) / FScale;
}

QPointF TImage::ViewAt(QPointF PicturePoint) const {
  if (FFitted) {
    const QRect dest = DestRect();
    if (FImage.isNull())
      return QPointF();
    return QPointF(dest.x() + PicturePoint.x() * dest.width() / FImage.width(),
                   dest.y() + PicturePoint.y() * dest.height() / FImage.height());
  }
  return FOrigin + PicturePoint * FScale;
}

void TImage::ZoomAt(QPointF ViewPoint, double Factor) {
  if (FImage.isNull() || Factor <= 0)
    return;
  // The picture point under ViewPoint is found first, so that it stays under the cursor after the
  // zoom.
  const QPointF fixed = PictureAt(ViewPoint);
  const double fit = std::min(1.0, FFitted ? Scale() : double(DestRect().width()) / FImage.width());
  // The scale can go down to half of the fitted scale, or half of 1:1 when the fit would enlarge,
  // and up to MaxScale. Example: a picture 2000 wide fitted into a view 500 wide gives fit 0.25,
  // so the zoom stops at 0.125.
  const double scale = std::clamp(Scale() * Factor, std::min(fit, 1.0) / 2, MaxScale);
  if (FFitted && scale <= Scale() * 1.0001 && Factor < 1)
    return; // fitted is as small as it goes
  FFitted = false;
  FScale = scale;
  // The origin is solved from ViewPoint = origin + fixed * scale.
  FOrigin = ViewPoint - fixed * FScale;
  ClampOrigin();
  update();
}

void TImage::ClampOrigin() {
  // At least a quarter of the view keeps showing the picture.
  const double w = FImage.width() * FScale, h = FImage.height() * FScale;
  const double marginX = width() / 4.0, marginY = height() / 4.0;
  FOrigin.setX(
      std::clamp(FOrigin.x(), std::min(marginX - w, 0.0), std::max(width() - marginX, 0.0)));
  FOrigin.setY(
      std::clamp(FOrigin.y(), std::min(marginY - h, 0.0), std::max(height() - marginY, 0.0)));
}

void TImage::SetOverlayBoxes(const QList<QRect>& Boxes) {
  FBoxes = Boxes;
  // A selection past the end of the new list is dropped.
  if (FSelected >= FBoxes.size())
    FSelected = -1;
  update();
}

void TImage::SetSelectedBox(int Index) {
  FSelected = Index >= 0 && Index < FBoxes.size() ? Index : -1;
  if (FSelected >= 0) {
    const QRectF box(ViewAt(FBoxes[FSelected].topLeft()),
                     ViewAt(FBoxes[FSelected].topLeft() +
                            QPoint(FBoxes[FSelected].width(), FBoxes[FSelected].height())));
    // The view only moves when the selected box is not wholly in view and the view is zoomable.
    if (!rect().contains(box.toAlignedRect()) && FZoomable) {
      // Centre the box, keeping the zoom when the box fits the view at it.
      const QPointF centre = QRectF(FBoxes[FSelected]).center();
      if (FFitted) {
        // Leaving fitted mode at the current scale means only the position changes.
        FScale = Scale();
        FFitted = false;
      }
      // The origin is set so that the box's centre lands in the middle of the view.
      FOrigin = QPointF(width() / 2.0, height() / 2.0) - centre * FScale;
      ClampOrigin();
    }
  }
  update();
}

QString TImage::DefaultValueText(QPoint P) const {
  // An 8-bit picture reports the bitmap's palette entry rather than the converted colour: a grey
  // entry as one number, others as red, green and blue, and an index beyond the palette as the
  // index itself.
  if (FPicture.PixelFormat() == pf8bit) {
    const std::uint8_t index = FPicture.ScanLine(P.y())[P.x()];
    if (index < FPicture.Palette().Count()) {
      const TPaletteEntry& e = FPicture.Palette().Entries()[index];
      if (e.peRed == e.peGreen && e.peGreen == e.peBlue)
        return QString::number(e.peRed);
      return QStringLiteral("%1, %2, %3").arg(e.peRed).arg(e.peGreen).arg(e.peBlue);
    }
    return QString::number(index);
  }
  // Other pixel formats are read from the converted image, with grey shown as one number.
  const QRgb c = FImage.pixel(P);
  if (qRed(c) == qGreen(c) && qGreen(c) == qBlue(c))
    return QString::number(qRed(c));
  return QStringLiteral("%1, %2, %3").arg(qRed(c)).arg(qGreen(c)).arg(qBlue(c));
}

QString TImage::HoverText() const {
  // leaveEvent sets FHover to -1,-1, so no text shows once the cursor has left.
  if (FHover.x() < 0 || FImage.isNull() || !FImage.rect().contains(FHover))
    return QString();
  QString value = DefaultValueText(FHover);
  if (ExtraValueText)
    if (const QString extra = ExtraValueText(FHover); !extra.isEmpty())
      value += QStringLiteral(", ") + extra;
  return QStringLiteral("x %1, y %2: ").arg(FHover.x()).arg(FHover.y()) + value;
}

void TImage::wheelEvent(QWheelEvent* Event) {
  if (!FZoomable || FImage.isNull()) {
    QWidget::wheelEvent(Event);
    return;
  }
  // angleDelta is in eighths of a degree and 120 is one notch, so one notch zooms by WheelStep.
  // Example: -120 gives 1 / 1.25 = 0.8.
  const double notches = Event->angleDelta().y() / 120.0;
  if (notches != 0)
    ZoomAt(Event->position(), std::pow(WheelStep, notches));
  Event->accept();
}

void TImage::mousePressEvent(QMouseEvent* Event) {
  if (FZoomable && Event->button() == Qt::LeftButton && !FImage.isNull()) {
    // A left-button drag pans the picture.
    FDragging = true;
    FDragFrom = Event->position();
    setCursor(Qt::ClosedHandCursor);
    Event->accept();
    return;
  }
  QWidget::mousePressEvent(Event);
}

void TImage::mouseMoveEvent(QMouseEvent* Event) {
  if (FZoomable) {
    if (FDragging) {
      // A drag that starts while fitted switches to free zoom at the same scale and position, so
      // the picture does not jump.
      if (FFitted) {
        FScale = Scale();
        FOrigin = DestRect().topLeft();
        FFitted = false;
      }
      FOrigin += Event->position() - FDragFrom;
      FDragFrom = Event->position();
      ClampOrigin();
    }
    const QPointF p = PictureAt(Event->position());
    // floor keeps points left of or above the picture negative, where truncation would round -0.5
    // to pixel 0.
    FHover = QPoint(int(std::floor(p.x())), int(std::floor(p.y())));
    update();
  }
  // The base handler runs in every case.
  QWidget::mouseMoveEvent(Event);
}

void TImage::mouseReleaseEvent(QMouseEvent* Event) {
  if (FDragging && Event->button() == Qt::LeftButton) {
    FDragging = false;
    unsetCursor();
    Event->accept();
    return;
  }
  QWidget::mouseReleaseEvent(Event);
}

void TImage::mouseDoubleClickEvent(QMouseEvent* Event) {
  if (FZoomable && Event->button() == Qt::LeftButton) {
    // A left double click goes back to the fitted view.
    FitToView();
    Event->accept();
    return;
  }
  QWidget::mouseDoubleClickEvent(Event);
}

void TImage::leaveEvent(QEvent* Event) {
  FHover = QPoint(-1, -1);
  if (FZoomable)
    update();
  QWidget::leaveEvent(Event);
}

void TImage::resizeEvent(QResizeEvent* Event) {
  // A new size changes the fitted target, so the reduced copy is dropped.
  FFittedCache = QImage();
  QWidget::resizeEvent(Event);
}

void TImage::paintEvent(QPaintEvent* /*Event*/) {
  if (FImage.isNull())
    return;
  QPainter painter(this);
  if (FFitted) {
    const QRect target = DestRect();
    if (target.isEmpty())
      return;
    const bool reduced = target.width() < FImage.width() || target.height() < FImage.height();
    if (reduced) {
      // A large picture is scaled down once for the view's size, not at every paint.
      if (FFittedCache.size() != target.size())
        FFittedCache =
            FImage.scaled(target.size(), Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
      painter.drawImage(target.topLeft(), FFittedCache);
    } else {
      // An enlarged or same-size picture is drawn straight into the target.
      painter.drawImage(target, FImage);
    }
  } else {
    // Only the part of the picture in view is drawn.
    const QRectF visible = QRectF(PictureAt(QPointF(0, 0)), PictureAt(QPointF(width(), height())))
                               .intersected(QRectF(FImage.rect()));
    if (!visible.isEmpty()) {
      // Rounding outwards and clipping to the image draws partly visible edge pixels whole.
      const QRect source = visible.toAlignedRect().intersected(FImage.rect());
      // Smoothing is on only when the picture is scaled down, so above 1:1 the pixels stay sharp
      // blocks.
      painter.setRenderHint(QPainter::SmoothPixmapTransform, FScale < 1);
      // bottomRight() plus one pixel is the far edge of the last source pixel.
      painter.drawImage(
          QRectF(ViewAt(source.topLeft()), ViewAt(source.bottomRight() + QPoint(1, 1))), FImage,
          source);
    }
  }
  if (!FBoxes.isEmpty()) {
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setBrush(Qt::NoBrush);
    for (qsizetype i = 0; i < FBoxes.size(); ++i) {
      const QRect& box = FBoxes[i];
      // Boxes are in picture coordinates and are mapped to the view at every paint, so they follow
      // the zoom and panning.
      const QRectF r(ViewAt(box.topLeft()),
                     ViewAt(box.topLeft() + QPoint(box.width(), box.height())));
      const bool selected = i == FSelected;
      // The selected box is yellow and one pixel thicker; the others are red.
      painter.setPen(QPen(selected ? QColor(255, 220, 0) : QColor(255, 0, 0),
                          selected ? BoxPenWidth + 1 : BoxPenWidth));
      painter.drawRect(r.adjusted(-1, -1, 0, 0));
    }
  }
  if (const QString hover = HoverText(); !hover.isEmpty()) {
    const QFontMetrics metrics(font());
    // The hover line is a translucent dark strip at the bottom left, sized to its text.
    const QRect line(4, height() - metrics.height() - 8, metrics.horizontalAdvance(hover) + 10,
                     metrics.height() + 4);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0, 0, 0, 160));
    painter.drawRect(line);
    painter.setPen(Qt::white);
    painter.drawText(line, Qt::AlignCenter, hover);
  }
}
