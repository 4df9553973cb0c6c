// The controls the window layer adds to Qt, and the texts they share with the INI file.
#include "ColorNames.h"
#include "Dialogs.h"
#include "Errors.h"
#include "ExtCtrls.h"
#include "FileCtrl.h"
#include "Forms.h"
#include "GuiTestUtil.h"
#include "ShortCuts.h"
#include "StdCtrls.h"
#include "TestFiles.h"
#include "cbCenterControl.h"

#include <QAbstractButton>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QTest>
#include <QWheelEvent>

#include <gtest/gtest.h>

#include <memory>

using namespace guitest;
using tarn::test::AssertionText;
using tarn::test::ErrorText;

namespace {

// Builds a 24-bit W x H bitmap filled with one colour and returns it owned by the caller; several
// calls pass the temporary straight to ShowBitmap.
std::unique_ptr<TBitmap> SolidBitmap(int W, int H, TColor Color) {
  auto bitmap = std::make_unique<TBitmap>(W, H, pf24bit);
  bitmap->Canvas().Brush().SetColor(Color);
  bitmap->Canvas().FillRect(TRect{0, 0, W, H});
  return bitmap;
}

} // namespace

// ---- Image view -----------------------------------------------------------------------------

TEST(Image, WhereThePictureIsDrawn) {
  // One row per combination of placement flags; Expected is left, top, width and height of the
  // drawn picture.
  struct Case {
    const char* Name;
    QSize Picture;
    bool Stretch, Proportional, Center;
    QRect Expected; // in a 100 x 100 view
  };
  // Worked placements in the 100 x 100 view: centred 40 x 20 lands at ((100-40)/2, (100-20)/2) =
  // (30, 40). Proportional stretch uses the smaller factor min(100/40, 100/20) = 2.5, giving 100 x
  // 50, and centring puts its top at (100-50)/2 = 25. A 100 x 400 picture shrinks by 0.25 to 25 x
  // 100 and centres at (100-25)/2 = 37.5, kept as 37.
  const Case cases[] = {
      {"as it is", {40, 20}, false, false, false, {0, 0, 40, 20}},
      {"centred", {40, 20}, false, false, true, {30, 40, 40, 20}},
      {"stretched", {40, 20}, true, false, false, {0, 0, 100, 100}},
      {"stretched in proportion", {40, 20}, true, true, false, {0, 0, 100, 50}},
      {"stretched in proportion, centred", {40, 20}, true, true, true, {0, 25, 100, 50}},
      {"small and proportional: never enlarged", {40, 20}, false, true, true, {30, 40, 40, 20}},
      {"large and proportional: shrunk", {400, 100}, false, true, false, {0, 0, 100, 25}},
      {"large, proportional, centred", {100, 400}, false, true, true, {37, 0, 25, 100}},
      {"large, not proportional: cut", {400, 100}, false, false, false, {0, 0, 400, 100}},
  };
  // A fresh view for each row, so no flag carries over from the previous case.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TImage image;
    image.resize(100, 100);
    image.SetStretch(c.Stretch);
    image.SetProportional(c.Proportional);
    image.SetCenter(c.Center);
    image.ShowBitmap(*SolidBitmap(c.Picture.width(), c.Picture.height(), clRed));
    EXPECT_EQ(image.DestRect(), c.Expected);
  }
  // With no picture there is nothing to place, so the destination rectangle is empty.
  TImage empty;
  EXPECT_TRUE(empty.DestRect().isEmpty());
}

TEST(Image, ShowsACopyAndPaintsIt) {
  TImage image;
  image.resize(100, 100);
  image.SetCenter(true);
  IImageView& view = image;
  auto bitmap = SolidBitmap(40, 20, clRed);
  view.ShowBitmap(*bitmap);
  // The source is repainted blue after ShowBitmap, yet the view's Picture still reads red, so
  // ShowBitmap took its own copy of the pixels.
  bitmap->Canvas().Brush().SetColor(clBlue);
  bitmap->Canvas().FillRect(TRect{0, 0, 40, 20});
  EXPECT_EQ(image.Picture().Canvas().Pixels(0, 0), clRed);
  // With Center on, the 40 x 20 picture covers view pixels 30..69 across and 40..59 down, so (50,
  // 50) is red and (5, 5) is background.
  view.Update();
  const QImage shot = image.grab().toImage();
  EXPECT_EQ(shot.pixelColor(50, 50), QColor(Qt::red));
  EXPECT_NE(shot.pixelColor(5, 5), QColor(Qt::red));

  // Loading: a picture file replaces it; a missing or broken file leaves it as it was.
  const QString folder = tarn::test::NewTempFolder();
  // Saved as 7 x 5, so a width of 7 afterwards shows that the load replaced the 40 x 20 picture.
  SolidBitmap(7, 5, clLime)->SaveToFile(folder + QStringLiteral("green.bmp"));
  view.LoadFromFile(folder + QStringLiteral("green.bmp"));
  EXPECT_EQ(image.Picture().Width(), 7);
  // A missing file raises EFOpenError and a file whose contents are no valid image raises
  // EInvalidGraphic; after both, the 7 x 5 lime picture is still shown.
  ErrorText<EFOpenError>([&] { view.LoadFromFile(folder + QStringLiteral("none.bmp")); });
  tarn::test::PutFile(folder + QStringLiteral("junk.png"), "\x89PNG\r\n\x1a\n nothing");
  ErrorText<EInvalidGraphic>([&] { view.LoadFromFile(folder + QStringLiteral("junk.png")); });
  EXPECT_EQ(image.Picture().Width(), 7);
  EXPECT_EQ(image.Picture().Canvas().Pixels(3, 3), clLime);
}

// Zoom and pan: the wheel keeps the picture point under the cursor where it is, a drag moves the
// picture, a double-click fits it again; the corner line tells position and value; overlay boxes
// stay at least two screen pixels wide at any scale and a selected one is brought into sight.
TEST(Image, ZoomPanAndOverlay) {
  TImage image;
  image.resize(200, 100);
  image.SetStretch(true);
  image.SetProportional(true);
  image.SetZoomable(true);
  // Each 8-bit pixel holds (x + y) % 256 as its palette index.
  TBitmap gray(400, 200, pf8bit);
  gray.SetPalette(TBitmap::DefaultPalette());
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 400; ++x)
      gray.ScanLine(y)[x] = std::uint8_t((x + y) % 256);
  // The copy gets a palette whose entry i is gray level i, so a pixel's index equals its gray
  // level, which is what HoverText reports.
  TBitmap grayRamp;
  grayRamp.Assign(&gray);
  std::vector<TPaletteEntry> ramp(256);
  for (int i = 0; i < 256; ++i)
    ramp[std::size_t(i)] = {std::uint8_t(i), std::uint8_t(i), std::uint8_t(i), 0};
  grayRamp.SetPalette(TPalette(ramp));
  image.ShowBitmap(grayRamp);
  // Fitting 400 x 200 into 200 x 100 in proportion gives scale min(200/400, 100/200) = 0.5.
  ASSERT_TRUE(image.Fitted());
  EXPECT_DOUBLE_EQ(image.Scale(), 0.5);

  const QPointF cursor(120, 30);
  // The picture point under the cursor before zooming; each wheel step must leave this same point
  // under the cursor.
  const QPointF under = image.PictureAt(cursor);
  // One notch is an angle delta of 120; 1 and 3 notches zoom in, -2 zooms back out, and the point
  // is checked after each step.
  for (const int notches : {1, 3, -2}) {
    QWheelEvent wheel(cursor, image.mapToGlobal(cursor), QPoint(), QPoint(0, 120 * notches),
                      Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&image, &wheel);
    EXPECT_FALSE(image.Fitted());
    EXPECT_NEAR(image.PictureAt(cursor).x(), under.x(), 1e-9) << notches;
    EXPECT_NEAR(image.PictureAt(cursor).y(), under.y(), 1e-9) << notches;
  }
  // A net +2 notches leaves the scale above the fitted 0.5.
  EXPECT_GT(image.Scale(), 0.5);

  // A drag of 10 pixels moves the picture 10 pixels.
  const QPointF before = image.ViewAt(QPointF(200, 100));
  // Press, move and release go from (100, 50) to (110, 55), a movement of 10 across and 5 down.
  QTest::mousePress(&image, Qt::LeftButton, Qt::NoModifier, QPoint(100, 50));
  QTest::mouseMove(&image, QPoint(110, 55));
  QTest::mouseRelease(&image, Qt::LeftButton, Qt::NoModifier, QPoint(110, 55));
  EXPECT_NEAR(image.ViewAt(QPointF(200, 100)).x(), before.x() + 10, 1e-9);
  EXPECT_NEAR(image.ViewAt(QPointF(200, 100)).y(), before.y() + 5, 1e-9);
  // The corner line: the pixel under the pointer and its gray level.
  const QPointF p = image.PictureAt(QPointF(110, 55));
  // Truncated to the pixel that contains the point; with the ramp palette its gray level is (px +
  // py) % 256.
  const int px = int(p.x()), py = int(p.y());
  EXPECT_EQ(image.HoverText(),
            QStringLiteral("x %1, y %2: %3").arg(px).arg(py).arg((px + py) % 256));

  // A double-click returns to the fitted scale 0.5, whatever zoom and pan came before.
  QTest::mouseDClick(&image, Qt::LeftButton, Qt::NoModifier, QPoint(50, 50));
  EXPECT_TRUE(image.Fitted());
  EXPECT_DOUBLE_EQ(image.Scale(), 0.5);

  // Boxes at half scale: a 4 x 4 box is still drawn with lines of two pixels.
  image.SetOverlayBoxes({QRect(100, 100, 4, 4), QRect(380, 180, 20, 20)});
  const QImage shot = image.grab().toImage();
  int across = 0; // red pixels across the box's left edge, half way down
  // Counts red pixels on row 51 from x = 44 to 51; two or more means the edge line is at least two
  // screen pixels wide.
  for (int x = 44; x <= 51; ++x)
    across += shot.pixelColor(x, 51) == QColor(Qt::red);
  EXPECT_GE(across, 2);
  // Zoomed in far on the top-left corner, the second box is out of view until it is selected.
  image.ZoomAt(QPointF(0, 0), 8);
  // The second box's centre is (380 + 20/2, 180 + 20/2) = (390, 190), which is outside the view
  // after zooming in on the top-left corner.
  EXPECT_FALSE(QRectF(image.rect()).contains(image.ViewAt(QPointF(390, 190))));
  // Selecting box 1 pans the view until that centre lies inside it.
  image.SetSelectedBox(1);
  const QPointF centre = image.ViewAt(QPointF(390, 190));
  EXPECT_TRUE(QRectF(image.rect()).contains(centre)) << centre.x() << "," << centre.y();
  EXPECT_EQ(image.SelectedBox(), 1);
  // Another picture of another size drops the boxes and fits again.
  image.ShowBitmap(*SolidBitmap(10, 10, clRed));
  EXPECT_TRUE(image.OverlayBoxes().isEmpty());
  EXPECT_TRUE(image.Fitted());
}

// ---- List box -------------------------------------------------------------------------------

TEST(ListBox, FilledThroughTheStringListView) {
  TListBox list;
  IStringListView& view = list;
  // Updates nest: two BeginUpdate calls need two EndUpdate calls, so painting stays off after the
  // first EndUpdate and is on again only after the second.
  view.BeginUpdate();
  view.BeginUpdate();
  view.Append(QStringLiteral("one"));
  view.EndUpdate();
  EXPECT_FALSE(list.updatesEnabled());
  view.Append(QStringLiteral("two"));
  view.EndUpdate();
  EXPECT_TRUE(list.updatesEnabled());
  // Lines returns the items in the order they were appended.
  EXPECT_EQ(list.Lines(), (QStringList{QStringLiteral("one"), QStringLiteral("two")}));
  view.Clear();
  EXPECT_EQ(list.count(), 0);
  // An EndUpdate with no open BeginUpdate fails as an assertion rather than being ignored.
  EXPECT_EQ(AssertionText([&] { view.EndUpdate(); }),
            QStringLiteral("EndUpdate without BeginUpdate"));
}

// ---- Radio group, toggle switch, shape ------------------------------------------------------

TEST(SmallControls, RadioGroupToggleSwitchAndShape) {
  TRadioGroup group;
  int clicks = 0;
  group.OnClick = [&clicks] { ++clicks; };
  group.SetItems({QStringLiteral("a"), QStringLiteral("b"), QStringLiteral("c")});
  // A new item list starts with nothing selected.
  EXPECT_EQ(group.ItemIndex(), -1);
  // Selecting from code fires OnClick once, just as a click would.
  group.SetItemIndex(2);
  EXPECT_EQ(group.ItemIndex(), 2);
  EXPECT_EQ(clicks, 1);
  // Changing the column count keeps the selection on index 2.
  group.SetColumns(2);
  EXPECT_EQ(group.ItemIndex(), 2);
  // Button returns the radio button at an index; clicking it moves ItemIndex to that index.
  group.Button(0)->click();
  EXPECT_EQ(group.ItemIndex(), 0);
  for (const int outside : {-1, 3, 100}) {
    // Each out-of-range value is set right after selecting 1, so a result of -1 shows the value
    // cleared the selection instead of being ignored.
    group.SetItemIndex(1);
    group.SetItemIndex(outside);
    EXPECT_EQ(group.ItemIndex(), -1) << outside;
  }
  group.SetItems({QStringLiteral("new")});
  EXPECT_EQ(group.ItemIndex(), -1);

  TToggleSwitch toggle;
  // A toggle switch starts off, a click turns it on, and SetState(tssOff) also clears the checked
  // state of the button underneath.
  EXPECT_EQ(toggle.State(), tssOff);
  toggle.click();
  EXPECT_EQ(toggle.State(), tssOn);
  toggle.SetState(tssOff);
  EXPECT_FALSE(toggle.isChecked());
  // Its preferred size is wider than it is tall.
  EXPECT_GT(toggle.sizeHint().width(), toggle.sizeHint().height());

  TShape shape;
  shape.resize(40, 40);
  // Pure blue fill; the 40 x 40 circle covers its centre (20, 20) but not the corner pixel (1, 1).
  shape.SetBrushColor(RGB(0, 0, 255));
  shape.SetShape(stCircle);
  const QImage shot = shape.grab().toImage();
  EXPECT_EQ(shot.pixelColor(20, 20), QColor(0, 0, 255));
  EXPECT_NE(shot.pixelColor(1, 1), QColor(0, 0, 255)); // outside the circle
}

// ---- File controls --------------------------------------------------------------------------

TEST(FileControls, MasksAndFilters) {
  // An empty mask and "*.*" both become "*"; other masks are split on ';', trimmed, and empty
  // pieces dropped.
  EXPECT_EQ(MaskPatterns(QString()), QStringList{QStringLiteral("*")});
  EXPECT_EQ(MaskPatterns(QStringLiteral("*.*")), QStringList{QStringLiteral("*")});
  EXPECT_EQ(MaskPatterns(QStringLiteral(" *.a ; *.b ;")),
            (QStringList{QStringLiteral("*.a"), QStringLiteral("*.b")}));
  struct Case {
    const char* Filter;
    QStringList Expected;
  };
  // Filters are description|mask pairs. "*.*" becomes "*" and ';' becomes a space. The patterns
  // are added in parentheses unless the description already ends with exactly them, as "Text files
  // (*.txt)" does. A description without a mask gets "(*)", and an empty filter gives no entries.
  const Case cases[] = {
      {"Text files (*.txt)|*.txt", {"Text files (*.txt)"}},
      {"All files (*.*)|*.*", {"All files (*)"}},
      {"Bitmaps|*.bmp;*.dib", {"Bitmaps (*.bmp *.dib)"}},
      {"Text (*.txt;*.log)|*.txt;*.log|Any|*", {"Text (*.txt *.log)", "Any (*)"}},
      {"Images (bmp, png)|*.bmp;*.png", {"Images (bmp, png) (*.bmp *.png)"}},
      {"Only a description", {"Only a description (*)"}},
      {"", {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(FilterToNameFilters(QLatin1String(c.Filter)), c.Expected) << c.Filter;
}

TEST(FileControls, FileListBoxListsSelectsAndCanBeExtended) {
  const QString folder = tarn::test::NewTempFolder();
  // Alongside ordinary files there is a hidden file, a file without extension and a subfolder; the
  // expected listing leaves out only the hidden file and the folder.
  for (const char* name : {"b.TXT", "a.txt", "c.bmp", ".hidden.txt", "noext"})
    tarn::test::PutFile(folder + QLatin1String(name), "x");
  QDir().mkpath(folder + QStringLiteral("sub"));

  TFileListBox list;
  int changes = 0;
  list.OnChange = [&changes] { ++changes; };
  list.SetDirectory(folder);
  // Directory comes back without the trailing '/' the temp folder path has.
  EXPECT_EQ(list.Directory() + u'/', folder);
  // Names sort regardless of case, so b.TXT falls between a.txt and c.bmp.
  EXPECT_EQ(list.FileNames(), (QStringList{QStringLiteral("a.txt"), QStringLiteral("b.TXT"),
                                           QStringLiteral("c.bmp"), QStringLiteral("noext")}));
  // Mask matching ignores case as well: *.txt also takes b.TXT.
  list.SetMask(QStringLiteral("*.txt"));
  EXPECT_EQ(list.FileNames(), (QStringList{QStringLiteral("a.txt"), QStringLiteral("b.TXT")}));
  EXPECT_EQ(list.FileName(), QString());

  // Selecting a listed file yields its full path and fires OnChange once.
  list.SetFileName(folder + QStringLiteral("b.TXT"));
  EXPECT_EQ(list.FileName(), folder + QStringLiteral("b.TXT"));
  EXPECT_EQ(changes, 1);
  tarn::test::PutFile(folder + QStringLiteral("0.txt"), "x");
  // Update rereads the folder: the new 0.txt sorts first, and the selection on b.TXT survives.
  list.Update();
  EXPECT_EQ(list.FileNames().first(), QStringLiteral("0.txt"));
  EXPECT_EQ(list.FileName(), folder + QStringLiteral("b.TXT"));
  // A file the mask hides cannot be selected; the selection is cleared, and that counts as the
  // second change.
  list.SetFileName(folder + QStringLiteral("c.bmp")); // not listed under this mask
  EXPECT_EQ(list.FileName(), QString());
  EXPECT_EQ(changes, 2);
  // A folder that does not exist gives an empty list instead of an error.
  list.SetDirectory(folder + QStringLiteral("missing"));
  EXPECT_TRUE(list.FileNames().isEmpty());

  // A derived list decides what is listed and what a change does.
  struct TOnlyA : TFileListBox {
    // Update is called from this constructor because a virtual call made while the base
    // constructor runs would not reach the override below.
    TOnlyA() { Update(); }
    void ReadFileNames() override {
      TFileListBox::ReadFileNames();
      // Walks backwards so removing item i does not shift the indexes still to be visited;
      // takeItem hands back the item, which is then deleted.
      for (int i = count() - 1; i >= 0; --i)
        if (!item(i)->text().startsWith(u'a'))
          delete takeItem(i);
    }
    // Change is the hook run when the selection changes; here it records the full path of the
    // selected file.
    void Change() override { Selected.append(FileName()); }
    QStringList Selected;
  } only;
  only.SetDirectory(folder);
  EXPECT_EQ(only.FileNames(), QStringList{QStringLiteral("a.txt")});
  // Selecting row 0 directly on the widget also reaches Change.
  only.setCurrentRow(0);
  EXPECT_EQ(only.Selected, QStringList{folder + QStringLiteral("a.txt")});
}

TEST(FileControls, DirectoryListBoxAndFilterComboBoxDriveAFileList) {
  const QString folder = tarn::test::NewTempFolder();
  QDir().mkpath(folder + QStringLiteral("sub"));
  tarn::test::PutFile(folder + QStringLiteral("sub/in.txt"), "x");
  tarn::test::PutFile(folder + QStringLiteral("sub/in.bmp"), "x");
  // The folder path without its trailing '/', the form in which the directory list reports paths.
  const QString top = folder.chopped(1);

  TFileListBox files;
  TDirectoryListBox folders;
  QLabel label;
  // With the file list and label linked, every directory change also sets the file list's
  // directory and the label text.
  folders.SetFileList(&files);
  folders.SetDirLabel(&label);
  int changes = 0;
  folders.OnChange = [&changes] { ++changes; };
  folders.SetDirectory(top);
  EXPECT_EQ(folders.Directory(), top);
  // Items run from the root "/" down to the current folder, and its subfolder sub is last.
  EXPECT_EQ(folders.GetItemPath(0), QStringLiteral("/"));
  EXPECT_EQ(folders.GetItemPath(folders.count() - 1), top + QStringLiteral("/sub"));
  EXPECT_EQ(files.Directory(), top);
  EXPECT_EQ(label.text(), top);

  // Activating an item moves into that folder, and the file list follows; two changes are counted,
  // one from SetDirectory and one from this.
  emit folders.itemActivated(folders.item(folders.count() - 1));
  EXPECT_EQ(folders.Directory(), top + QStringLiteral("/sub"));
  EXPECT_EQ(files.FileNames(), (QStringList{QStringLiteral("in.bmp"), QStringLiteral("in.txt")}));
  EXPECT_EQ(changes, 2);
  // A folder that does not exist is ignored, and the directory stays on sub.
  folders.SetDirectory(top + QStringLiteral("/none"));
  EXPECT_EQ(folders.Directory(), top + QStringLiteral("/sub"));

  TFilterComboBox filter;
  filter.SetFilter(QStringLiteral("Text|*.txt|Pictures|*.bmp;*.png"));
  // Linking applies the first entry's mask straight away, so only in.txt is listed; choosing
  // another entry applies that entry's mask.
  filter.SetFileList(&files);
  EXPECT_EQ(filter.count(), 2);
  EXPECT_EQ(filter.Mask(), QStringLiteral("*.txt"));
  EXPECT_EQ(files.FileNames(), QStringList{QStringLiteral("in.txt")});
  filter.setCurrentIndex(1);
  EXPECT_EQ(files.FileNames(), QStringList{QStringLiteral("in.bmp")});
}

// ---- Colours and shortcuts ------------------------------------------------------------------

TEST(ColorNames, NamesNumbersAndPaintColours) {
  struct Case {
    TColor Value;
    const char* Text;
  };
  // Each value must survive ColorToString and StringToColor; named colours use their names, others
  // are written as '$' and eight hex digits, so -1 is $FFFFFFFF.
  const Case cases[] = {
      {clRed, "clRed"},
      {clBtnFace, "clBtnFace"},
      {clNone, "clNone"},
      {clDefault, "clDefault"},
      {clMoneyGreen, "clMoneyGreen"},
      {0x123456, "$00123456"},
      {SystemColor(25), "$FF000019"},
      {-1, "$FFFFFFFF"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ColorToString(c.Value), QLatin1String(c.Text));
    EXPECT_EQ(StringToColor(QLatin1String(c.Text)), c.Value) << c.Text;
  }
  // Parsing also takes names in any case, a 0x prefix and signed decimal numbers.
  EXPECT_EQ(StringToColor(QStringLiteral("CLBTNFACE")), clBtnFace);
  EXPECT_EQ(StringToColor(QStringLiteral("0x10")), 16);
  EXPECT_EQ(StringToColor(QStringLiteral("-5")), -5);
  // The smallest int is written as -2147483647 - 1 because the literal 2147483648 on its own does
  // not fit in int.
  EXPECT_EQ(StringToColor(QStringLiteral("-2147483648")), TColor(-2147483647 - 1));
  // Every rejected text raises EConvertError that quotes it, including overflow: "$123456789" has
  // nine hex digits and "2147483648" exceeds int.
  for (const char* bad : {"abc", "", "$", "$123456789", "2147483648", "0x", "--1", "1.5"})
    EXPECT_EQ(ErrorText<EConvertError>([&] { StringToColor(QLatin1String(bad)); }),
              QStringLiteral("'%1' is not a valid integer value").arg(QLatin1String(bad)));

  EXPECT_EQ(ColorToQColor(RGB(1, 2, 3)), QColor(1, 2, 3));
  EXPECT_EQ(QColorToColor(QColor(1, 2, 3)), RGB(1, 2, 3));
  // System colours resolve through the application palette, and clNone gives a fully transparent
  // colour.
  EXPECT_EQ(ColorToQColor(clBtnFace), QGuiApplication::palette().color(QPalette::Button));
  EXPECT_EQ(ColorToQColor(clNone).alpha(), 0);
}

TEST(ShortCuts, TheFirstKeyAsSixteenBits) {
  struct Case {
    QKeySequence Keys;
    quint16 Value;
  };
  // The first key's modifiers become flag bits ORed with a 16-bit key code, and the mapping runs
  // back the same way; an empty sequence and 0 correspond.
  const Case cases[] = {
      {QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_F5), quint16(scCtrl | scShift | 0x74)},
      {QKeySequence(Qt::ALT | Qt::Key_A), quint16(scAlt | 'A')},
      {QKeySequence(Qt::Key_0), quint16('0')},
      {QKeySequence(Qt::Key_Delete), quint16(0x2E)},
      {QKeySequence(Qt::CTRL | Qt::Key_Return), quint16(scCtrl | 0x0D)},
      {QKeySequence(), 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(KeySequenceToShortCut(c.Keys), c.Value) << c.Keys.toString().toStdString();
    EXPECT_EQ(ShortCutToKeySequence(c.Value), c.Keys) << c.Value;
  }
  // The first key of a longer sequence; keys and codes that have no counterpart.
  EXPECT_EQ(KeySequenceToShortCut(QKeySequence(Qt::Key_B, Qt::Key_C)), quint16('B'));
  // A key with no code gives 0; a code with no key, or a modifier flag on its own, gives an empty
  // sequence.
  EXPECT_EQ(KeySequenceToShortCut(QKeySequence(Qt::Key_Launch0)), 0);
  EXPECT_TRUE(ShortCutToKeySequence(0x00FF).isEmpty());
  EXPECT_TRUE(ShortCutToKeySequence(scCtrl).isEmpty());
}

// ---- Positions ------------------------------------------------------------------------------

TEST(CenterControl, FitInAreaCorrectFormPositionAndCenterInParent) {
  struct Case {
    const char* Name;
    QRect Before;
    QRect After; // in an area of 800 x 600
  };
  // A left or top below 0 moves to 0. A left of 795 with width 100 becomes 750, which is 800 minus
  // half the width. A top of 595 with height 60 becomes 570, which is 600 minus half the height.
  // The window at 790, 590 stays where it is, and one of 900 x 700 shrinks to the 800 x 600 area.
  const Case cases[] = {
      {"inside", {10, 10, 100, 100}, {10, 10, 100, 100}},
      {"above and left", {-5, -7, 100, 100}, {0, 0, 100, 100}},
      {"at the edge", {790, 590, 100, 100}, {790, 590, 100, 100}},
      {"right of the area", {795, 10, 100, 50}, {750, 10, 100, 50}},
      {"below the area", {10, 595, 100, 60}, {10, 570, 100, 60}},
      {"larger than the area", {0, 0, 900, 700}, {0, 0, 800, 600}},
  };
  for (const Case& c : cases) {
    QWidget w;
    w.setGeometry(c.Before);
    FitInArea(w, 800, 600);
    EXPECT_EQ(QRect(w.pos(), w.size()), c.After) << c.Name;
  }

  const QRect desktop = QGuiApplication::primaryScreen()->availableGeometry();
  TForm form;
  // 500 pixels beyond the right edge and 100 above the top of the available desktop.
  form.setGeometry(desktop.right() + 500, -100, 200, 100);
  CorrectFormPosition(form);
  // Pulled back so that half its width, 200/2 = 100, lies on the desktop, and moved down to the
  // top edge.
  EXPECT_EQ(form.pos(), QPoint(desktop.left() + desktop.width() - 100, desktop.top()));

  QWidget parent;
  parent.setGeometry(30, 40, 200, 100);
  QWidget child(&parent);
  child.resize(50, 20);
  CenterInParent(child, parent);
  // The position is relative to the parent, so the parent's own 30, 40 is not added: ((200-50)/2,
  // (100-20)/2) = (75, 40).
  EXPECT_EQ(child.pos(), QPoint(75, 40));
  child.resize(240, 130); // overhangs by 40 and 30: the parent's Left and Top plus half of it
  CenterInParent(child, parent);
  EXPECT_EQ(child.pos(), QPoint(30 + 20, 40 + 15));
}

// ---- Forms and the message box ---------------------------------------------------------------

TEST(Forms, LateInitCloseActionsAndTheListOfForms) {
  EXPECT_EQ(int(LateInitMessage), 37479);
  auto first = std::make_unique<TForm>();
  auto second = std::make_unique<TForm>();
  // Each new form is added to the end of ScreenForms, so the last two entries are these forms in
  // creation order.
  EXPECT_EQ(ScreenForms().mid(ScreenForms().size() - 2),
            (QList<TForm*>{first.get(), second.get()}));

  int lateInits = 0;
  first->OnLateInit = [&lateInits] { ++lateInits; };
  // Posting only queues the message; OnLateInit runs once events are processed.
  PostLateInitMessage(first.get());
  EXPECT_EQ(lateInits, 0);
  QCoreApplication::processEvents();
  EXPECT_EQ(lateInits, 1);

  first->show();
  // caNone refuses the close, so the form stays shown. With no handler a close only hides it, and
  // the form is still listed because the object still exists.
  first->OnClose = [](TCloseAction& Action) { Action = caNone; };
  first->close();
  EXPECT_TRUE(first->isVisible());
  first->OnClose = nullptr;
  first->close();
  EXPECT_FALSE(first->isVisible());
  EXPECT_FALSE(ScreenForms().isEmpty());

  second->show();
  // ShowModal on a form that is already shown raises EInvalidOperation.
  EXPECT_EQ(ErrorText<EInvalidOperation>([&] { second->ShowModal(); }),
            QStringLiteral("Cannot make a visible window modal"));
  second->hide();
  // A modal result set during late initialization ends the loop: ShowModal returns mrOk and the
  // form is hidden again, so the late initialization ran inside the modal loop.
  second->OnLateInit = [&] { second->SetModalResult(mrOk); };
  PostLateInitMessage(second.get());
  EXPECT_EQ(second->ShowModal(), mrOk);
  EXPECT_FALSE(second->isVisible());

  QPointer<TForm> freed = new TForm;
  // caFree makes the close schedule a deferred delete; sending the posted DeferredDelete events
  // destroys the form, and the QPointer then reads null.
  freed->OnClose = [](TCloseAction& Action) { Action = caFree; };
  freed->show();
  freed->close();
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(freed.isNull());
}

TEST(Forms, TheFontColourLeavesDisabledTextDimmed) {
  TForm form;
  auto* button = new QPushButton(QStringLiteral("Go"), &form);
  button->setEnabled(false);
  // The dimmed colour of the disabled button's text, taken before the font colour changes.
  const QColor dimmed = button->palette().color(QPalette::Disabled, QPalette::ButtonText);
  form.SetFontColor(RGB(200, 0, 0));
  // The active and inactive text roles take the font colour, while the disabled button text keeps
  // its dimmed colour.
  for (const QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive})
    for (const QPalette::ColorRole role :
         {QPalette::WindowText, QPalette::Text, QPalette::ButtonText})
      EXPECT_EQ(button->palette().color(group, role), QColor(200, 0, 0));
  EXPECT_EQ(button->palette().color(QPalette::Disabled, QPalette::ButtonText), dimmed);
}

TEST(Forms, QtMessageBoxShowsTheFlags) {
  struct Case {
    int Flags;
    QMessageBox::Icon Icon;
    QMessageBox::StandardButtons Buttons;
    QMessageBox::StandardButton Press; // NoButton: Escape
    int Result;
  };
  // NoButton means Escape: a box with only OK answers IDOK, and one that has Cancel answers
  // IDCANCEL.
  const Case cases[] = {
      {MB_OK | MB_ICONERROR, QMessageBox::Critical, QMessageBox::Ok, QMessageBox::NoButton, IDOK},
      {MB_YESNO | MB_ICONQUESTION, QMessageBox::Question, QMessageBox::Yes | QMessageBox::No,
       QMessageBox::No, IDNO},
      {MB_YESNOCANCEL | MB_ICONWARNING, QMessageBox::Warning,
       QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel, QMessageBox::NoButton, IDCANCEL},
      {MB_OKCANCEL | MB_ICONINFORMATION, QMessageBox::Information,
       QMessageBox::Ok | QMessageBox::Cancel, QMessageBox::Ok, IDOK},
  };
  // Sends MessageBoxShow to a QMessageBox and keeps the previous hook so it can be restored at the
  // end.
  const TMessageBoxHook previous = InstallQtMessageBox();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Flags);
    WhenModal([&](QWidget* Modal) {
      auto* box = qobject_cast<QMessageBox*>(Modal);
      ASSERT_NE(box, nullptr);
      EXPECT_EQ(box->windowTitle(), QStringLiteral("Caption - Error"));
      // The text is shown as plain text, so the markup arrives as typed and is not rendered bold.
      EXPECT_EQ(box->text(), QStringLiteral("<b>not bold</b>\nsecond line"));
      EXPECT_EQ(box->textFormat(), Qt::PlainText);
      EXPECT_EQ(box->icon(), c.Icon);
      EXPECT_EQ(box->standardButtons(), c.Buttons);
      // Closing the box here lets MessageBoxShow return the ID that matches the button.
      if (c.Press == QMessageBox::NoButton)
        QTest::keyClick(box, Qt::Key_Escape);
      else
        box->button(c.Press)->click();
    });
    EXPECT_EQ(MessageBoxShow(QStringLiteral("<b>not bold</b>\nsecond line"),
                             QStringLiteral("Caption - Error"), c.Flags),
              c.Result);
  }
  SetMessageBoxHook(previous);
}
