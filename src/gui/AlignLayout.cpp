/*
 * Places a parent's children as the header describes. The add methods wrap each control in a
 * QWidgetItem and record its alignment or its anchored rectangle in FItems. setGeometry asks
 * Arrange for every rectangle and applies them. Arrange works in two stages: it first carves
 * aligned controls out of the client rectangle pass by pass, then shifts or stretches anchored
 * ones by how far the parent has grown from its designed size. The layout deletes the items it
 * holds when it is destroyed, and an item returned by takeAt is no longer held.
 */
#include "AlignLayout.h"

#include <QWidget>

#include <algorithm>

TAlignLayout::TAlignLayout(QWidget* Parent, const QSize& DesignedSize)
    : QLayout(Parent), FDesignedSize(DesignedSize) {
  // With no margins or spacing of its own, the only gaps come from the Margin that Arrange gives
  // controls added with margins.
  setContentsMargins(0, 0, 0, 0);
  setSpacing(0);
}

TAlignLayout::~TAlignLayout() {
  // Every item here was made by an add method or handed over through addItem, so the layout owns
  // it.
  for (RItem& item : FItems)
    delete item.Item;
}

void TAlignLayout::AddAligned(QWidget* Control, TAlign Align, const QSize& Size, bool WithMargins) {
  // addChildWidget makes the control a child of the layout's parent widget when it is not one
  // already.
  addChildWidget(Control);
  RItem item;
  item.Item = new QWidgetItem(Control);
  item.Align = Align;
  item.Size = Size;
  item.WithMargins = WithMargins;
  FItems.append(item);
  // invalidate gets Qt to call setGeometry again, so the new control is placed at the next layout
  // pass.
  invalidate();
}

void TAlignLayout::AddAnchored(QWidget* Control, const QRect& Designed, int Anchors) {
  addChildWidget(Control);
  RItem item;
  item.Item = new QWidgetItem(Control);
  item.Designed = Designed;
  item.Anchors = Anchors;
  FItems.append(item);
  // The designed rectangle is applied at once, so the control stands in its place even before the
  // first layout pass.
  Control->setGeometry(Designed);
  invalidate();
}

void TAlignLayout::addItem(QLayoutItem* Item) {
  // Items added without a place keep their own geometry.
  RItem item;
  item.Item = Item;
  // Align stays alNone with the default left and top anchors, so Arrange returns this rectangle
  // unchanged on every pass; an item without a widget gets an empty rectangle.
  if (QWidget* widget = Item->widget())
    item.Designed = widget->geometry();
  FItems.append(item);
  invalidate();
}

QLayoutItem* TAlignLayout::itemAt(int Index) const {
  return Index >= 0 && Index < FItems.size() ? FItems[Index].Item : nullptr;
}

QLayoutItem* TAlignLayout::takeAt(int Index) {
  if (Index < 0 || Index >= FItems.size())
    return nullptr;
  // The item is not deleted here.
  QLayoutItem* item = FItems.takeAt(Index).Item;
  invalidate();
  return item;
}

QList<QRect> TAlignLayout::Arrange(const QRect& Client, const QSize& Full) const {
  QList<QRect> places(FItems.size());
  // rest shrinks as each aligned control takes its strip, and client controls get whatever is
  // left.
  QRect rest = Client;
  const auto outer = [](const RItem& Item, const QRect& Inner) {
    return Item.WithMargins ? Inner.adjusted(Margin, Margin, -Margin, -Margin) : Inner;
  };
  const auto extra = [](const RItem& Item) { return Item.WithMargins ? 2 * Margin : 0; };
  const auto visible = [](const RItem& Item) {
    return Item.Item->widget() == nullptr || !Item.Item->widget()->isHidden();
  };
  // The outer loop fixes the order of the passes, and within one pass controls go in the order
  // added. Example: client 0,0 400x300 with a top control of height 30 and a left one of width
  // 100: the top one gets 0,0 400x30, rest becomes 0,30 400x270, the left one gets 0,30 100x270
  // and a client control gets 100,30 300x270.
  for (const TAlign pass : {alTop, alBottom, alLeft, alRight, alClient}) {
    for (qsizetype i = 0; i < FItems.size(); ++i) {
      const RItem& item = FItems[i];
      // A skipped control keeps the empty QRect it started with.
      if (item.Align != pass || !visible(item))
        continue;
      QRect cell;
      switch (pass) {
      case alTop: {
        // The strip is the designed height plus both margins, cut to what is left and never
        // negative, so late controls shrink rather than overlap. Example: height 20 with margins
        // in a rest of 18 gives min(26, 18) = 18.
        const int h = std::min(item.Size.height() + extra(item), std::max(rest.height(), 0));
        cell = QRect(rest.left(), rest.top(), rest.width(), h);
        rest.setTop(rest.top() + h);
        break;
      }
      case alBottom: {
        const int h = std::min(item.Size.height() + extra(item), std::max(rest.height(), 0));
        // QRect::bottom() is the last row inside, so the strip starts h rows above bottom() + 1.
        cell = QRect(rest.left(), rest.bottom() + 1 - h, rest.width(), h);
        rest.setBottom(rest.bottom() - h);
        break;
      }
      case alLeft: {
        const int w = std::min(item.Size.width() + extra(item), std::max(rest.width(), 0));
        cell = QRect(rest.left(), rest.top(), w, rest.height());
        rest.setLeft(rest.left() + w);
        break;
      }
      case alRight: {
        const int w = std::min(item.Size.width() + extra(item), std::max(rest.width(), 0));
        cell = QRect(rest.right() + 1 - w, rest.top(), w, rest.height());
        rest.setRight(rest.right() - w);
        break;
      }
      case alClient:
        cell = rest;
        break;
      // pass only takes the five aligned values, so this case never runs.
      case alNone:
        break;
      }
      const QRect inner = outer(item, cell);
      // Taking margins off a cell narrower than two margins gives a negative size, so width and
      // height are clamped at zero.
      places[i] =
          QRect(inner.topLeft(), QSize(std::max(inner.width(), 0), std::max(inner.height(), 0)));
    }
  }
  // Anchored controls are placed in the parent's coordinates, as designed, bevel or not.
  const int growW = Full.width() - FDesignedSize.width();
  const int growH = Full.height() - FDesignedSize.height();
  for (qsizetype i = 0; i < FItems.size(); ++i) {
    const RItem& item = FItems[i];
    if (item.Align != alNone)
      continue;
    QRect r = item.Designed;
    // Example: designed 400 wide, now 500, so growW is 100: a control anchored left and right with
    // width 200 becomes 300 wide, one anchored right only moves 100 to the right, and one without
    // the right anchor stays where it was designed.
    if (item.Anchors & akRight) {
      if (item.Anchors & akLeft)
        r.setWidth(std::max(0, r.width() + growW));
      else
        r.moveLeft(r.left() + growW);
    }
    if (item.Anchors & akBottom) {
      if (item.Anchors & akTop)
        r.setHeight(std::max(0, r.height() + growH));
      else
        r.moveTop(r.top() + growH);
    }
    places[i] = r;
  }
  return places;
}

void TAlignLayout::setGeometry(const QRect& Rect) {
  QLayout::setGeometry(Rect);
  const QWidget* parent = parentWidget();
  // Anchored controls measure their growth against the parent's full size, not Rect; without a
  // parent widget Rect's size is used.
  const QList<QRect> places = Arrange(Rect, parent ? parent->size() : Rect.size());
  for (qsizetype i = 0; i < FItems.size(); ++i) {
    // The designed rectangle exactly: a widget item would bend it to the style's idea of the
    // widget's size.
    if (QWidget* widget = FItems[i].Item->widget()) {
      // A hidden widget is not moved and keeps the geometry it had.
      if (!widget->isHidden())
        widget->setGeometry(places[i]);
    } else {
      FItems[i].Item->setGeometry(places[i]);
    }
  }
  // OnPlaced runs after every control has its place, so an owner sees the final positions.
  if (OnPlaced)
    OnPlaced();
}
