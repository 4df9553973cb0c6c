#include "MessageBoxHost.h"
#include "TestFiles.h"
#include "TestSupport.h"
#include "cvFileListBox.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QMouseEvent>
#include <QStandardPaths>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using tarn::test::AssertionText;

// A folder holding the named files (each one byte long).
QString FolderWith(std::initializer_list<const char*> Names) {
  const QString folder = tarn::test::NewTempFolder();
  for (const char* name : Names)
    tarn::test::PutFile(folder + QLatin1String(name), "x");
  return folder;
}

// Every event of a list, in order.
struct TEvents {
  explicit TEvents(TVexaFileList& List) {
    List.OnChange = [this] { Log.append(QStringLiteral("change")); };
    List.OnChangeEx = [this, &List](QObject* Sender, int Current, int Previous) {
      EXPECT_EQ(Sender, &List);
      Log.append(QStringLiteral("ex %1<-%2").arg(Current).arg(Previous));
    };
    List.OnClick = [this](QObject*) { Log.append(QStringLiteral("click")); };
    List.OnBeforeDelete = [this](QObject*) { Log.append(QStringLiteral("before")); };
    List.OnAfterDelete = [this](QObject*) { Log.append(QStringLiteral("after")); };
  }
  QStringList Take() { return std::exchange(Log, QStringList()); }
  QStringList Log;
};

// A move of the mouse, without buttons, over the list's items.
void MoveMouse(TVexaFileList& List, QPoint Pos) {
  QMouseEvent move(QEvent::MouseMove, QPointF(Pos), List.viewport()->mapToGlobal(QPointF(Pos)),
                   Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(List.viewport(), &move);
}

// The user's trash, where deleted files go.
QString TrashedFile(const QString& Name) {
  return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
         QStringLiteral("/Trash/files/") + Name;
}

// Points the user's data folder (and with it the trash) somewhere else while it lives.
class TDataHome {
public:
  explicit TDataHome(const QString& Folder) : FSaved(qgetenv("XDG_DATA_HOME")) {
    qputenv("XDG_DATA_HOME", QFile::encodeName(Folder));
  }
  ~TDataHome() { qputenv("XDG_DATA_HOME", FSaved); }
  TDataHome(const TDataHome&) = delete;
  TDataHome& operator=(const TDataHome&) = delete;

private:
  QByteArray FSaved;
};

} // namespace

TEST(VexaFileList, StartsWithTheDeleteHint) {
  TVexaFileList list;
  EXPECT_TRUE(list.DelDeletesFile());
  EXPECT_TRUE(list.DelShowConfirm());
  EXPECT_TRUE(list.HintItemAuto());
  EXPECT_EQ(list.Hint(),
            QStringLiteral("Press the \"Delete\" key to delete the selected file from disk."));
  EXPECT_EQ(list.toolTip(), list.Hint());
  list.SetShowHint(false);
  EXPECT_EQ(list.toolTip(), QString());
  EXPECT_EQ(list.ItemIndex(), -1);
  EXPECT_EQ(list.SelectedItem(), QString());
}

TEST(VexaFileList, SelectingByPositionAndByName) {
  const QString folder = FolderWith({"a.txt", "B.txt", "c.txt"});
  TVexaFileList list;
  list.SetDirectory(folder);
  TEvents events(list);

  list.SelectItem(1);
  EXPECT_EQ(list.ItemIndex(), 1);
  EXPECT_EQ(list.SelectedItem(), QStringLiteral("B.txt"));
  EXPECT_EQ(list.FileName(), folder + QStringLiteral("B.txt"));
  EXPECT_EQ(list.SelectionCount(), 1);
  EXPECT_EQ(events.Take(), QStringList{QStringLiteral("change")});

  EXPECT_EQ(AssertionText([&] { list.SelectItem(-1); }), QStringLiteral("Assertion failure"));
  EXPECT_EQ(AssertionText([&] { list.SelectItem(3); }),
            QStringLiteral("TVexaFileList.SelectItem ItemPos< Count"));
  EXPECT_EQ(list.ItemIndex(), 1);

  // By name: the file-name part of a full path, in any letter case.
  list.SelectItem(QStringLiteral("/elsewhere/C.TXT"));
  EXPECT_EQ(list.SelectedItem(), QStringLiteral("c.txt"));
  EXPECT_EQ(events.Take(), QStringList{QStringLiteral("change")});
  list.SelectItem(QStringLiteral("c.txt")); // current already: nothing happens
  list.SelectItem(QStringLiteral("none.txt"));
  EXPECT_EQ(list.SelectedItem(), QStringLiteral("c.txt"));
  EXPECT_TRUE(events.Take().isEmpty());

  // In a multi-selection list SelectItem selects exactly the one item.
  list.SetMultiSelect(true);
  list.InvertSelection();
  EXPECT_EQ(list.SelectionCount(), 2);
  list.SelectItem(0);
  EXPECT_EQ(list.SelectionCount(), 1);
  list.DeselectAll();
  EXPECT_EQ(list.SelectionCount(), 0);
  EXPECT_EQ(list.ItemIndex(), -1);
  EXPECT_EQ(list.FileName(), QString());
  events.Take();

  // The user's own selection reports the move, then the change.
  list.SetMultiSelect(false);
  list.SelectFirstItem();
  events.Take();
  QTest::keyClick(&list, Qt::Key_Down);
  EXPECT_EQ(events.Take(), (QStringList{QStringLiteral("ex 1<-0"), QStringLiteral("change")}));

  // Nothing to select in an empty list.
  TVexaFileList empty;
  empty.SetDirectory(tarn::test::NewTempFolder());
  TEvents none(empty);
  empty.SelectFirstItem();
  empty.SelectItem(QStringLiteral("a.txt"));
  empty.SelectItemClick(0);
  empty.SimulateClickCurItemForce();
  EXPECT_FALSE(empty.MoveSelectionDwn());
  EXPECT_TRUE(none.Log.isEmpty());
}

TEST(VexaFileList, MovingTheSelection) {
  TVexaFileList list;
  list.SetDirectory(FolderWith({"1", "2", "3"}));
  TEvents events(list);

  // With nothing current, down starts at the first item and up does nothing.
  EXPECT_FALSE(list.MoveSelectionUp());
  EXPECT_TRUE(list.MoveSelectionDwn());
  EXPECT_EQ(list.ItemIndex(), 0);
  EXPECT_EQ(events.Take(), (QStringList{QStringLiteral("change"), QStringLiteral("ex 0<--1")}));

  EXPECT_FALSE(list.MoveSelectionUp()); // on the first item
  EXPECT_TRUE(events.Take().isEmpty());
  EXPECT_TRUE(list.MoveSelectionDwn());
  EXPECT_TRUE(list.MoveSelectionDwn());
  EXPECT_EQ(list.ItemIndex(), 2);
  events.Take();
  EXPECT_FALSE(list.MoveSelectionDwn()); // on the last item
  EXPECT_TRUE(events.Take().isEmpty());
  EXPECT_TRUE(list.MoveSelectionUp());
  EXPECT_EQ(list.ItemIndex(), 1);
  EXPECT_EQ(events.Take(), (QStringList{QStringLiteral("change"), QStringLiteral("ex 1<-2")}));
}

TEST(VexaFileList, ClickSteps) {
  TVexaFileList list;
  list.SetDirectory(FolderWith({"a", "b"}));
  TEvents events(list);

  list.SimulateClickCurItem(); // none current
  EXPECT_TRUE(events.Take().isEmpty());
  list.SimulateClickCurItemForce();
  EXPECT_EQ(list.ItemIndex(), 0);
  EXPECT_EQ(events.Take(), (QStringList{QStringLiteral("change"), QStringLiteral("click")}));
  list.SelectItemClick(1);
  EXPECT_EQ(events.Take(), (QStringList{QStringLiteral("change"), QStringLiteral("click")}));
  list.SimulateClickCurItem();
  list.SimulateClickCurItemForce(); // an item is current: only the click
  EXPECT_EQ(events.Take(), (QStringList{QStringLiteral("click"), QStringLiteral("click")}));
}

TEST(VexaFileList, ARefreshKeepsTheSelectedFile) {
  const QString folder = FolderWith({"b.txt", "c.txt"});
  TVexaFileList list;
  list.SetDirectory(folder);
  list.SelectItem(QStringLiteral("c.txt"));

  tarn::test::PutFile(folder + QStringLiteral("a.txt"), "x");
  list.Update();
  EXPECT_EQ(list.FileNames().size(), 3);
  EXPECT_EQ(list.SelectedItem(), QStringLiteral("c.txt"));
  EXPECT_EQ(list.ItemIndex(), 2);

  // Gone outside the program: no item is selected.
  QFile::remove(folder + QStringLiteral("c.txt"));
  list.Update();
  EXPECT_EQ(list.ItemIndex(), -1);
  EXPECT_EQ(list.FileName(), QString());

  // A new mask keeps the file when it still matches.
  list.SelectItem(QStringLiteral("b.txt"));
  list.SetMask(QStringLiteral("b*"));
  EXPECT_EQ(list.SelectedItem(), QStringLiteral("b.txt"));
}

TEST(VexaFileList, DeletingTheCurrentFile) {
  TMessageBoxCapture boxes(IDYES);
  const QString folder = FolderWith({"a", "b", "c", "d"});
  TVexaFileList list;
  list.SetDirectory(folder);
  TEvents events(list);

  // Confirmed: to the trash, off the list, the next item selected.
  list.SelectItem(1);
  events.Take();
  list.DeleteCurrentFile();
  ASSERT_EQ(boxes.Count(), 1);
  EXPECT_EQ(boxes.Last().Flags & MB_TYPEMASK, MB_YESNO);
  EXPECT_TRUE(boxes.Last().Text.endsWith(folder + u'b'));
  EXPECT_FALSE(QFileInfo::exists(folder + u'b'));
  EXPECT_TRUE(QFileInfo(TrashedFile(QStringLiteral("b"))).isFile());
  EXPECT_EQ(list.FileNames(),
            (QStringList{QStringLiteral("a"), QStringLiteral("c"), QStringLiteral("d")}));
  EXPECT_EQ(list.SelectedItem(), QStringLiteral("c"));
  EXPECT_EQ(events.Take(), (QStringList{QStringLiteral("before"), QStringLiteral("change"),
                                        QStringLiteral("after")}));

  // Refused in the confirmation: the warning, the file stays, the item still leaves the list.
  boxes.Clear();
  boxes.SetResult(IDNO);
  list.DeleteCurrentFile();
  ASSERT_EQ(boxes.Count(), 2);
  EXPECT_EQ(boxes.Last().Text, QStringLiteral("File not deleted.\r\n") + folder + u'c');
  EXPECT_EQ(boxes.Last().Icon(), MB_ICONWARNING);
  EXPECT_TRUE(QFileInfo::exists(folder + u'c'));
  EXPECT_EQ(list.FileNames(), (QStringList{QStringLiteral("a"), QStringLiteral("d")}));

  // The last item: the new last one is selected. Without confirmation nobody is asked.
  list.SetDelShowConfirm(false);
  boxes.Clear();
  list.SelectItem(1);
  list.DeleteCurrentFile();
  EXPECT_EQ(boxes.Count(), 0);
  EXPECT_FALSE(QFileInfo::exists(folder + u'd'));
  EXPECT_EQ(list.SelectedItem(), QStringLiteral("a"));

  // A file that is gone: the error, the item stays, no event.
  QFile::remove(folder + u'a');
  events.Take();
  list.DeleteCurrentFile();
  ASSERT_EQ(boxes.Count(), 1);
  EXPECT_EQ(boxes.Last().Text, QStringLiteral("File does not exist!\r\n") + folder + u'a');
  EXPECT_EQ(list.FileNames(), QStringList{QStringLiteral("a")});
  EXPECT_TRUE(events.Take().isEmpty());

  // Nothing current: nothing happens.
  list.DeselectAll();
  list.DeleteCurrentFile();
  EXPECT_EQ(boxes.Count(), 1);
}

TEST(VexaFileList, AFileThatCannotBeTrashedStaysAndIsReported) {
  TMessageBoxCapture boxes;
  const QString folder = FolderWith({"keep.bin", "blocker"});
  TVexaFileList list;
  list.SetDirectory(folder);
  list.SetDelShowConfirm(false);
  list.SelectItem(QStringLiteral("keep.bin"));
  {
    // No trash can be made below a file.
    const TDataHome nowhere(folder + QStringLiteral("blocker/data"));
    list.DeleteCurrentFile();
  }
  ASSERT_EQ(boxes.Count(), 1);
  EXPECT_EQ(boxes.Last().Text,
            QStringLiteral("File not deleted.\r\n") + folder + QStringLiteral("keep.bin"));
  EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("keep.bin")));
  EXPECT_EQ(list.FileNames(), QStringList{QStringLiteral("blocker")});
  EXPECT_EQ(list.SelectedItem(), QStringLiteral("blocker"));
}

TEST(VexaFileList, TheDeleteKeyDeletesWhenAllowed) {
  TMessageBoxCapture boxes(IDYES);
  const QString folder = FolderWith({"x", "y"});
  TVexaFileList list;
  list.SetDirectory(folder);
  int keys = 0;
  list.OnKeyUp = [&](QObject*, int Key) { keys += Key == Qt::Key_Delete; };

  list.SetDelDeletesFile(false);
  list.SelectItem(0);
  QTest::keyClick(&list, Qt::Key_Delete);
  EXPECT_TRUE(QFileInfo::exists(folder + u'x'));
  EXPECT_EQ(keys, 1);

  list.SetDelDeletesFile(true);
  QTest::keyClick(&list, Qt::Key_Delete);
  EXPECT_FALSE(QFileInfo::exists(folder + u'x'));
  EXPECT_EQ(list.FileNames(), QStringList{QStringLiteral("y")});
  EXPECT_EQ(keys, 2);
}

TEST(VexaFileList, RemovingSelectedItemsTouchesNoFile) {
  const QString folder = FolderWith({"1", "2", "3", "4", "5"});
  TVexaFileList list;
  list.SetDirectory(folder);
  list.SetMultiSelect(true);
  list.SelectItem(1);
  list.item(3)->setSelected(true);
  EXPECT_EQ(list.SelectionCount(), 2);
  list.DeleteSelectedAndFocus();
  EXPECT_EQ(list.FileNames(),
            (QStringList{QStringLiteral("1"), QStringLiteral("3"), QStringLiteral("5")}));
  EXPECT_EQ(list.SelectedItem(), QStringLiteral("3")); // the item now at the current's place
  EXPECT_EQ(QDir(folder).entryList(QDir::Files).size(), 5);

  list.InvertSelection();
  EXPECT_EQ(list.SelectionCount(), 2);
  list.DeselectAll();
  list.DeleteSelectedAndFocus(); // nothing selected, nothing current
  EXPECT_EQ(list.count(), 3);
  EXPECT_EQ(list.ItemIndex(), -1);
}

TEST(VexaFileList, TheHintFollowsTheItemUnderTheMouse) {
  TVexaFileList list;
  list.resize(200, 200);
  list.show();
  list.SetDirectory(FolderWith({"first.txt", "second.txt"}));
  const QPoint first = list.visualItemRect(list.item(0)).center();
  const QPoint second = list.visualItemRect(list.item(1)).center();
  ASSERT_NE(first, second);

  MoveMouse(list, first);
  EXPECT_EQ(list.Hint(), QStringLiteral("first.txt"));
  MoveMouse(list, second);
  EXPECT_EQ(list.Hint(), QStringLiteral("second.txt"));
  EXPECT_EQ(list.toolTip(), QStringLiteral("second.txt"));
  MoveMouse(list, QPoint(150, 190)); // below the items: the text stays
  EXPECT_EQ(list.Hint(), QStringLiteral("second.txt"));

  list.SetHintItemAuto(false);
  MoveMouse(list, first);
  EXPECT_EQ(list.Hint(), QStringLiteral("second.txt"));
}

TEST(VexaFileList, AFolderThatVanishesUnderTheList) {
  TMessageBoxCapture boxes;
  const QString folder = FolderWith({"a", "b"});
  TVexaFileList list;
  list.SetDirectory(folder);
  list.SelectItem(0);
  ASSERT_TRUE(QDir(folder).removeRecursively());

  // The stale items can still be moved through; deleting one reports the missing file.
  EXPECT_TRUE(list.MoveSelectionDwn());
  list.DeleteCurrentFile();
  ASSERT_EQ(boxes.Count(), 1);
  EXPECT_EQ(boxes.Last().Text, QStringLiteral("File does not exist!\r\n") + folder + u'b');
  // Read again, the list is empty, and stays usable.
  list.Update();
  EXPECT_EQ(list.count(), 0);
  EXPECT_EQ(list.FileName(), QString());
  list.SelectFirstItem();
  list.DeleteCurrentFile();
  list.DeleteSelectedAndFocus();
  EXPECT_FALSE(list.MoveSelectionUp());
  EXPECT_EQ(boxes.Count(), 1);
  // The folder comes back: the next reading lists it again.
  QDir().mkpath(folder);
  tarn::test::PutFile(folder + u'c', "x");
  list.Update();
  EXPECT_EQ(list.FileNames(), QStringList{QStringLiteral("c")});
}
