// Placing controls the platform's way: edges in the order top, bottom, left, right, then the
// client; margins; anchors as the parent grows; hidden controls take no room.
#include "AlignLayout.h"

#include <QFrame>

#include <gtest/gtest.h>

TEST(AlignLayout, EdgesThenClientThenAnchors) {
  QFrame parent;
  parent.setFrameShape(QFrame::NoFrame);
  // Anchored rectangles below are given in this 200 by 100 design size; growth beyond it is
  // measured from here.
  auto* layout = new TAlignLayout(&parent, QSize(200, 100));
  const auto add = [&](TAlign Align, QSize Size, bool Margins = false) {
    auto* w = new QWidget(&parent);
    layout->AddAligned(w, Align, Size, Margins);
    return w;
  };
  // Added out of the platform's order on purpose: the order of kinds is fixed.
  QWidget* client = add(alClient, QSize());
  // Right edge, 30 wide, placed after the top, bottom and left edges.
  QWidget* right = add(alRight, QSize(30, 0));
  QWidget* top1 = add(alTop, QSize(0, 10));
  // With margins true, the control is inset 3 on each side: at 200 by 100 it gets (3,77,194,20).
  QWidget* bottom = add(alBottom, QSize(0, 20), true);
  QWidget* top2 = add(alTop, QSize(0, 5));
  QWidget* left = add(alLeft, QSize(15, 0));
  auto* fixed = new QWidget(&parent);
  layout->AddAnchored(fixed, QRect(7, 8, 20, 10));
  auto* stretched = new QWidget(&parent);
  // akAll stretches with the parent: at 300 by 150 it grows by 100 by 50, giving 200 by 80.
  layout->AddAnchored(stretched, QRect(10, 60, 100, 30), akAll);
  auto* corner = new QWidget(&parent);
  // Right and bottom anchors move it with growth: 150+100, 70+50 at 300 by 150.
  layout->AddAnchored(corner, QRect(150, 70, 40, 20), akRight | akBottom);

  // First case traced: tops take 10 and 5, bottom 20 plus two margins of 3, so the client is
  // 100-15-26 = 59 high, and 200-15-30 = 155 wide from x 15.
  const struct {
    QSize Size;
    QRect Client, Right, Top1, Bottom, Top2, Left, Fixed, Stretched, Corner;
  } cases[] = {
      {QSize(200, 100), QRect(15, 15, 155, 59), QRect(170, 15, 30, 59), QRect(0, 0, 200, 10),
       QRect(3, 77, 194, 20), QRect(0, 10, 200, 5), QRect(0, 15, 15, 59), QRect(7, 8, 20, 10),
       QRect(10, 60, 100, 30), QRect(150, 70, 40, 20)},
      {QSize(300, 150), QRect(15, 15, 255, 109), QRect(270, 15, 30, 109), QRect(0, 0, 300, 10),
       QRect(3, 127, 294, 20), QRect(0, 10, 300, 5), QRect(0, 15, 15, 109), QRect(7, 8, 20, 10),
       QRect(10, 60, 200, 80), QRect(250, 120, 40, 20)},
      // Too small for everything: the edges take what there is, nothing gets a negative size.
      {QSize(40, 30), QRect(15, 15, 0, 0), QRect(15, 15, 25, 0), QRect(0, 0, 40, 10),
       QRect(3, 18, 34, 9), QRect(0, 10, 40, 5), QRect(0, 15, 15, 0), QRect(7, 8, 20, 10),
       QRect(10, 60, 0, 0), QRect(-10, 0, 40, 20)},
  };
  for (const auto& c : cases) {
    // The 40 by 30 case keeps sizes at zero or more and lets the corner move to -10,0.
    SCOPED_TRACE(testing::Message() << c.Size.width() << "x" << c.Size.height());
    parent.resize(c.Size);
    // Called directly so placement happens now, not on a later resize event.
    layout->setGeometry(QRect(QPoint(0, 0), c.Size));
    EXPECT_EQ(client->geometry(), c.Client);
    EXPECT_EQ(right->geometry(), c.Right);
    EXPECT_EQ(top1->geometry(), c.Top1);
    EXPECT_EQ(bottom->geometry(), c.Bottom);
    EXPECT_EQ(top2->geometry(), c.Top2);
    EXPECT_EQ(left->geometry(), c.Left);
    EXPECT_EQ(fixed->geometry(), c.Fixed);
    EXPECT_EQ(stretched->geometry(), c.Stretched);
    EXPECT_EQ(corner->geometry(), c.Corner);
  }

  // A hidden control gives its room to the others.
  top1->hide();
  // With top1 hidden, top2 moves to y 0 and the client gains its 10 pixels: y 5, height 69.
  layout->setGeometry(QRect(0, 0, 200, 100));
  EXPECT_EQ(top2->geometry(), QRect(0, 0, 200, 5));
  EXPECT_EQ(client->geometry(), QRect(15, 5, 155, 69));
}

TEST(AlignLayout, AlignedControlsStayInsideTheFrameAnchoredOnesAreDesignedInTheParent) {
  QFrame parent;
  // A one-pixel panel insets contentsRect by one on each side.
  parent.setFrameShape(QFrame::Panel);
  parent.setLineWidth(1);
  parent.resize(100, 50);
  auto* layout = new TAlignLayout(&parent, QSize(100, 50));
  auto* top = new QWidget(&parent);
  layout->AddAligned(top, alTop, QSize(0, 10));
  auto* fixed = new QWidget(&parent);
  layout->AddAnchored(fixed, QRect(5, 20, 10, 10), akLeft | akBottom);
  layout->setGeometry(parent.contentsRect());
  // The aligned control sits inside the frame's one-pixel border.
  EXPECT_EQ(top->geometry(), QRect(1, 1, 98, 10));
  EXPECT_EQ(fixed->geometry(), QRect(5, 20, 10, 10));
  parent.resize(100, 70);
  layout->setGeometry(parent.contentsRect());
  // Growing by 20 moves the bottom-anchored control down by 20, still in parent coordinates.
  EXPECT_EQ(fixed->geometry(), QRect(5, 40, 10, 10));
}
