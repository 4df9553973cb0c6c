/*
 * Checks the in-memory test doubles for the image view and string-list view interfaces. Each
 * double records what it is told through its interface, and the tests then read those records back
 * through the concrete class. The image view keeps its own copy of a shown bitmap and counts shows
 * and repaints. The string-list view counts clears and BeginUpdate calls, and it tracks how deeply
 * updates are nested.
 */
#include "Errors.h"
#include "MemoryViews.h"
#include "TestSupport.h"

#include <QFile>
#include <QImage>

#include <gtest/gtest.h>

TEST(MemoryImageView, KeepsACopyAndCountsRepaints) {
  TMemoryImageView view;
  // Calls go through the interface reference so that its virtual methods are used, while the
  // checks read the concrete view's recorders.
  IImageView& v = view;
  TBitmap b(2, 2, pf24bit);
  b.Canvas().SetPixels(0, 0, clRed);
  v.ShowBitmap(b);
  b.Canvas().SetPixels(0, 0, clBlue); // later changes do not reach the view
  v.Update();
  v.Update();
  v.SetStretch(true);
  EXPECT_EQ(view.Picture().Canvas().Pixels(0, 0), clRed);
  EXPECT_EQ(view.ShowCount(), 1);
  EXPECT_EQ(view.RepaintCount(), 2);
  EXPECT_TRUE(v.Stretch());
}

TEST(MemoryImageView, LoadsBmpAndOtherFormats) {
  const QString folder = tarn::test::NewTempFolder();
  TBitmap b(3, 1, pf8bit);
  b.SetPalette(TPalette({{0, 0, 0, 0}, {0, 255, 0, 0}}));
  b.ScanLine(0)[2] = 1;
  b.SaveToFile(folder + "a.bmp");
  QImage png(4, 2, QImage::Format_RGB32);
  png.fill(qRgb(0, 0, 255));
  ASSERT_TRUE(png.save(folder + "b.png", "png"));
  QFile junk(folder + "c.png");
  ASSERT_TRUE(junk.open(QIODevice::WriteOnly));
  junk.write("not an image");
  junk.close();

  TMemoryImageView view;
  view.LoadFromFile(folder + "a.bmp");
  EXPECT_EQ(view.Picture().PixelFormat(), pf8bit);
  EXPECT_EQ(view.Picture().Canvas().Pixels(2, 0), clLime);
  view.LoadFromFile(folder + "b.png");
  EXPECT_EQ(view.Picture().Width(), 4);
  EXPECT_EQ(view.Picture().Canvas().Pixels(3, 1), clBlue);
  EXPECT_EQ(view.LoadedFiles(), (QStringList{folder + "a.bmp", folder + "b.png"}));
  // A file named .png that holds no image raises EInvalidGraphic, while a path that does not exist
  // raises EFOpenError.
  EXPECT_THROW(view.LoadFromFile(folder + "c.png"), EInvalidGraphic);
  EXPECT_THROW(view.LoadFromFile(folder + "none.png"), EFOpenError);
  EXPECT_EQ(view.Picture().Width(), 4); // failed loads change nothing
}

TEST(MemoryStringListView, RecordsLinesAndUpdates) {
  TMemoryStringListView view;
  IStringListView& v = view;
  v.Append("stale");
  v.Clear();
  // The update calls nest: depth reaches 2 here and is 1 after the first EndUpdate, so this append
  // counts as inside an update and only the earlier stale one counts as outside.
  v.BeginUpdate();
  v.BeginUpdate();
  v.Append(" Br= 250  X= 118  Y= 64");
  v.EndUpdate();
  EXPECT_EQ(view.UpdateDepth(), 1);
  v.EndUpdate();
  EXPECT_EQ(view.Lines(), QStringList{" Br= 250  X= 118  Y= 64"});
  EXPECT_EQ(view.ClearCount(), 1);
  EXPECT_EQ(view.BeginUpdateCount(), 2);
  EXPECT_EQ(view.AppendsOutsideUpdate(), 1);
  // With the depth back at 0, one more EndUpdate is unbalanced and raises EAssertionFailed.
  EXPECT_THROW(v.EndUpdate(), EAssertionFailed);
}
