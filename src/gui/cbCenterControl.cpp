/*
 * Keeps widgets inside an area and centres them. Fitted clamps a rectangle into an area whose
 * corner is the origin, and Apply moves or resizes the widget only where the result differs.
 * CorrectFormPosition builds the desktop from the union of all available screen areas. It shifts
 * the widget to desktop-relative coordinates, fits it, then shifts it back.
 */
#include "cbCenterControl.h"

#include <QGuiApplication>
#include <QRect>
#include <QScreen>
#include <QWidget>

namespace {

// FitInArea on a rectangle: left, top, width, height.
QRect Fitted(QRect R, int Width, int Height) {
  // Position is fixed before size, and the halving uses the uncut size. With Height 768, a control
  // 200 high at top 800 passes 758, so top becomes 768 - 100 = 668.
  int top = R.y();
  int left = R.x();
  int width = R.width();
  int height = R.height();
  if (top < 0)
    top = 0;
  if (top > Height - 10)
    top = Height - height / 2;
  if (left < 0)
    left = 0;
  if (left > Width - 10)
    left = Width - width / 2;
  if (height > Height)
    height = Height;
  if (width > Width)
    width = Width;
  return QRect(left, top, width, height);
}

void Apply(QWidget& Control, const QRect& R) {
  // Skipping unchanged values avoids move and resize events, which a TForm uses to record its
  // normal bounds.
  if (R.topLeft() != Control.pos())
    Control.move(R.topLeft());
  if (R.size() != Control.size())
    Control.resize(R.size());
}

} // namespace

void FitInArea(QWidget& Control, int Width, int Height) {
  Apply(Control, Fitted(QRect(Control.pos(), Control.size()), Width, Height));
}

void CorrectFormPosition(QWidget& Control) {
  QRect desktop;
  for (const QScreen* screen : QGuiApplication::screens())
    desktop = desktop.united(screen->availableGeometry());
  // With no screens the union stays empty and the widget is left alone.
  if (desktop.isEmpty())
    return;
  // With a screen spanning x -1920..0 left of one at 0..1920, the desktop's left is -1920. A
  // window at -1000 is fitted at 920 and lands back at -1000.
  const QRect own(Control.pos() - desktop.topLeft(), Control.size());
  Apply(Control, Fitted(own, desktop.width(), desktop.height()).translated(desktop.topLeft()));
}

void CenterInParent(QWidget& Control, const QWidget& Parent) {
  // Uses the parent's contents rectangle. A parent 400 wide with a control 100 wide gives x = 150,
  // relative to the parent because the control is its child.
  int x = (Parent.contentsRect().width() - Control.width()) / 2;
  if (x < 0)
    x = Parent.x() - x;
  int y = (Parent.contentsRect().height() - Control.height()) / 2;
  if (y < 0)
    y = Parent.y() - y;
  Control.move(x, y);
}
