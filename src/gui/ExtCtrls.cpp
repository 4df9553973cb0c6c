#include "ExtCtrls.h"

#include "ColorNames.h"
#include "cGraphPicture.h"

#include <QButtonGroup>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QRadioButton>

#include <algorithm>

// ---- TRadioGroup ----------------------------------------------------------------------------

TRadioGroup::TRadioGroup(QWidget* Parent)
    : QGroupBox(Parent), FGroup(new QButtonGroup(this)), FLayout(new QGridLayout(this)) {
  FGroup->setExclusive(true);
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
  const int checked = ItemIndex();
  FColumns = std::max(1, Value);
  Rebuild();
  SetItemIndex(checked);
}

void TRadioGroup::Rebuild() {
  for (QAbstractButton* button : FGroup->buttons()) {
    FGroup->removeButton(button);
    delete button;
  }
  const int count = int(FItems.size());
  const int rows = (count + FColumns - 1) / FColumns;
  for (int i = 0; i < count; ++i) {
    auto* button = new QRadioButton(FItems[i], this);
    FGroup->addButton(button, i);
    FLayout->addWidget(button, i % rows, i / rows);
  }
}

int TRadioGroup::ItemIndex() const {
  return FGroup->checkedId();
}

void TRadioGroup::SetItemIndex(int Value) {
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
  FLayout->setSpacing(3);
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
  const int h = metrics.height() + 6;
  const int caption =
      std::max(metrics.horizontalAdvance(FCaptionOff), metrics.horizontalAdvance(FCaptionOn));
  return QSize(2 * h + 6 + caption, h);
}

void TToggleSwitch::paintEvent(QPaintEvent* /*Event*/) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QPalette& pal = palette();
  const int h = std::min(height(), QFontMetrics(font()).height() + 6);
  const QRectF track(0.5, (height() - h) / 2.0 + 0.5, 2.0 * h - 1, h - 1.0);
  const bool on = isChecked();
  const QColor fill = !isEnabled() ? pal.color(QPalette::Disabled, QPalette::Button)
                      : on         ? pal.color(QPalette::Highlight)
                                   : pal.color(QPalette::Base);
  painter.setPen(QPen(pal.color(on ? QPalette::Highlight : QPalette::Text), 1));
  painter.setBrush(fill);
  painter.drawRoundedRect(track, track.height() / 2, track.height() / 2);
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
  const QRect caption(int(track.right()) + 6, 0, width() - int(track.right()) - 6, height());
  painter.drawText(caption, Qt::AlignVCenter | Qt::AlignLeft, on ? FCaptionOn : FCaptionOff);
}

// ---- TImage ---------------------------------------------------------------------------------

TImage::TImage(QWidget* Parent) : QWidget(Parent) {
  resize(105, 105);
}

void TImage::ShowBitmap(const TBitmap& Bitmap) {
  FPicture.Assign(&Bitmap);
  FImage = FPicture.Empty() ? QImage() : FPicture.ToQImage();
  update();
}

void TImage::Update() {
  repaint();
}

void TImage::LoadFromFile(const QString& FileName) {
  TBitmap picture;
  LoadPictureFile(FileName, picture);
  ShowBitmap(picture);
}

void TImage::SetStretch(bool Value) {
  FStretch = Value;
  update();
}

void TImage::SetProportional(bool Value) {
  FProportional = Value;
  update();
}

void TImage::SetCenter(bool Value) {
  FCenter = Value;
  update();
}

void TImage::Clear() {
  FPicture.Assign(nullptr);
  FImage = QImage();
  update();
}

QRect TImage::DestRect() const {
  if (FImage.isNull())
    return QRect();
  const qint64 pw = FImage.width();
  const qint64 ph = FImage.height();
  const qint64 cw = width();
  const qint64 ch = height();
  qint64 w = pw;
  qint64 h = ph;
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
    x = (cw - w) / 2;
    y = (ch - h) / 2;
  }
  return QRect(int(x), int(y), int(w), int(h));
}

void TImage::paintEvent(QPaintEvent* /*Event*/) {
  const QRect target = DestRect();
  if (target.isEmpty())
    return;
  QPainter painter(this);
  const bool reduced = target.width() < FImage.width() || target.height() < FImage.height();
  painter.setRenderHint(QPainter::SmoothPixmapTransform, reduced);
  painter.drawImage(target, FImage);
}
