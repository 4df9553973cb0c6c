#pragma once
// The platform's way of placing controls in a parent: each control is aligned to an edge (top,
// bottom, left, right), fills what is left (client), or keeps its designed place with anchors.
// Windows are designed in pixels at 96 dots per inch; Qt's device-independent pixels scale them
// with the screen.
//
// Aligned controls are placed in the platform's order: every top control (in the order added)
// from the top down, every bottom one from the bottom up, then left ones from the left and right
// ones from the right in the height that remains, then client controls in the rest. Each keeps
// its designed height (top, bottom) or width (left, right). A control aligned with margins keeps
// Margin pixels free on each side. A hidden control takes no room.
//
// A control that is not aligned keeps its designed rectangle relative to the edges it is
// anchored to: anchored left and right it stretches with the parent's width, anchored right only
// it moves with the right edge, and likewise for top and bottom.

#include <QLayout>
#include <QList>
#include <QRect>
#include <QSize>

#include <functional>

enum TAlign { alNone, alTop, alBottom, alLeft, alRight, alClient };

enum TAnchorKind { akLeft = 1, akTop = 2, akRight = 4, akBottom = 8 };
constexpr int akAll = akLeft | akTop | akRight | akBottom;

class TAlignLayout : public QLayout {
  Q_OBJECT
public:
  // The platform's default margin of a control aligned with margins.
  static constexpr int Margin = 3;

  // Parent: the widget whose children are placed; aligned controls go inside its contents (within
  // its frame). DesignedSize: the parent's size in the design, from which anchored controls take
  // their distances to the right and bottom edges.
  TAlignLayout(QWidget* Parent, const QSize& DesignedSize);
  ~TAlignLayout() override;

  // Size: the designed width and height (only the height counts for top and bottom, only the
  // width for left and right; none for client).
  void AddAligned(QWidget* Control, TAlign Align, const QSize& Size = QSize(),
                  bool WithMargins = false);
  // Designed: the control's rectangle in the design; Anchors: TAnchorKind flags.
  void AddAnchored(QWidget* Control, const QRect& Designed, int Anchors = akLeft | akTop);
  // Called after every placing of the controls, for an owner that adjusts them further.
  std::function<void()> OnPlaced;

  // QLayout
  void addItem(QLayoutItem* Item) override;
  QLayoutItem* itemAt(int Index) const override;
  QLayoutItem* takeAt(int Index) override;
  int count() const override { return static_cast<int>(FItems.size()); }
  QSize sizeHint() const override { return FDesignedSize; }
  QSize minimumSize() const override { return QSize(0, 0); }
  void setGeometry(const QRect& Rect) override;

private:
  struct RItem {
    QLayoutItem* Item = nullptr;
    TAlign Align = alNone;
    QSize Size;
    bool WithMargins = false;
    QRect Designed;
    int Anchors = akLeft | akTop;
  };
  // Every placed rectangle, in the order of FItems: aligned controls inside Client (the parent's
  // contents), anchored ones in a parent of the size Full.
  QList<QRect> Arrange(const QRect& Client, const QSize& Full) const;

  QList<RItem> FItems;
  QSize FDesignedSize;
};
