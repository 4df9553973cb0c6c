/*
 * Tests the path edit control: a line edit with Browse, Apply, Explore and Create buttons. The
 * control checks a typed folder or file path, colours the edit by whether the path exists and
 * enables the buttons from the check results. It creates folders or empty files, keeps attached
 * folder and file lists in step and opens the folder or file through the shell. Message boxes,
 * shell requests and modal dialogs are captured or answered by helpers, so the tests run without a
 * user. The last test checks the free drive-query functions on existing, missing and malformed
 * paths.
 */
#include "FileCtrl.h"
#include "GuiTestUtil.h"
#include "MessageBoxHost.h"
#include "Shell.h"
#include "TestFiles.h"
#include "TestSupport.h"
#include "ccIO.h"
#include "cvPathEdit.h"

#include <QAction>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

#include <gtest/gtest.h>

namespace {

using guitest::WhenModal;

QString Folder() {
  // A fresh temporary folder ending in a delimiter, so names can be appended straight to it.
  return tarn::test::NewTempFolder();
}

void Type(TVexaPathEdit& Edit, const QString& Text) {
  // Clears first, then types key by key, so each character fires its own change (the typing test
  // counts one per character).
  Edit.Edit()->clear();
  QTest::keyClicks(Edit.Edit(), Text);
}

// Whether the button would show once the control is shown.
bool Shown(const QWidget* Button) {
  // isHidden and not isVisible: the control is never shown, so every child would report not
  // visible.
  return !Button->isHidden();
}

} // namespace

TEST(PathEdit, StartsAsAnEmptyFolderPath) {
  TVexaPathEdit edit;
  EXPECT_EQ(edit.InputType(), itFolder);
  EXPECT_EQ(edit.Path(), QString());
  EXPECT_EQ(edit.width(), TVexaPathEdit::DefaultWidth);
  EXPECT_GE(edit.height(), TVexaPathEdit::DefaultHeight);
  EXPECT_EQ(edit.EditColor(), TVexaPathEdit::MissingColor);
  EXPECT_TRUE(Shown(edit.ButtonCreate()));
  EXPECT_FALSE(edit.ButtonCreate()->isEnabled());
  EXPECT_TRUE(Shown(edit.ButtonExplore()));
  EXPECT_FALSE(Shown(edit.ButtonApply()));
  EXPECT_FALSE(edit.ButtonApply()->isEnabled());
  EXPECT_EQ(edit.Edit()->objectName(), QStringLiteral("PathEdit"));
  EXPECT_EQ(edit.ButtonApply()->toolTip(), QStringLiteral("Apply changes"));
  EXPECT_EQ(edit.ButtonCreate()->toolTip(), QStringLiteral("Create folder"));
  EXPECT_EQ(edit.ButtonExplore()->text(), QStringLiteral("^"));
  EXPECT_EQ(edit.BrowseButton()->toolTip(), QStringLiteral("Browse for a folder"));
  EXPECT_EQ(edit.ButtonExplore()->toolTip(),
            QStringLiteral("Locate this folder in Windows Explorer"));
  // The keyboard visits the edit, then "Apply", "^" and "Create".
  const QList<QWidget*> parts{edit.Edit(), edit.ButtonApply(), edit.ButtonExplore(),
                              edit.ButtonCreate()};
  QList<QWidget*> order;
  QWidget* w = edit.Edit();
  // Follows the focus chain from the edit for at most 50 steps and keeps only the four parts, in
  // the order they are reached.
  for (int step = 0; step < 50 && order.size() < parts.size(); ++step, w = w->nextInFocusChain())
    if (parts.contains(w))
      order.append(w);
  EXPECT_EQ(order, parts);

  // The browse button shows the closed folder, and the open one while the mouse is over it.
  ASSERT_FALSE(TVexaPathEdit::FolderIcon().pixmap(16, 16).isNull());
  ASSERT_FALSE(TVexaPathEdit::FolderOpenIcon().pixmap(16, 16).isNull());
  EXPECT_EQ(edit.BrowseButton()->icon().cacheKey(), TVexaPathEdit::FolderIcon().cacheKey());
  QObject* button = nullptr;
  // The tool button that shows the browse action inside the edit. Enter and Leave events sent to
  // it swap the action's icon, and the cache keys show which icon is in place.
  for (QObject* object : edit.BrowseButton()->associatedObjects())
    if (qobject_cast<QToolButton*>(object))
      button = object;
  ASSERT_NE(button, nullptr);
  QEvent enter(QEvent::Enter);
  QApplication::sendEvent(button, &enter);
  EXPECT_EQ(edit.BrowseButton()->icon().cacheKey(), TVexaPathEdit::FolderOpenIcon().cacheKey());
  QEvent leave(QEvent::Leave);
  QApplication::sendEvent(button, &leave);
  EXPECT_EQ(edit.BrowseButton()->icon().cacheKey(), TVexaPathEdit::FolderIcon().cacheKey());
}

TEST(PathEdit, Checks) {
  const QString existing = Folder();
  const QString missing = existing + QStringLiteral("missing");
  // Lengths counted with a final '/': 248 passes, 249 is too long.
  const QString longest = u'/' + QString(246, u'a');
  const QString tooLong = longest + u'a';
  ASSERT_EQ(WithTrailingDelimiter(longest).size(), 248);

  struct Case {
    TInputType Type;
    QString Text;
    QString Chars; // PathHasValidChars
    QString Valid; // PathIsValid
  };
  const QString bad = QStringLiteral("The path has invalid characters!");
  const QString badFolder = QStringLiteral("Invalid characters in path!");
  const QString notThere = QStringLiteral("Folder does not exist: ");
  // Each case gives the expected message of PathHasValidChars and of PathIsValid; an empty message
  // means the check passes.
  const Case cases[] = {
      {itFolder, QString(), QStringLiteral("The path is empty!"),
       QStringLiteral("The path is empty!")},
      {itFile, QString(), QStringLiteral("The path is empty!"),
       QStringLiteral("The path is empty!")},
      {itFolder, existing, QString(), QString()},
      {itFolder, existing.chopped(1), QString(), QString()},
      {itFolder, missing, QString(), notThere + missing},
      {itFolder, longest, QString(), notThere + longest},
      {itFolder, tooLong, QStringLiteral("Path is too long: \r\n") + tooLong,
       QStringLiteral("Path is too long: \r\n") + tooLong},
      {itFile, tooLong, QStringLiteral("Path is too long: \r\n") + tooLong,
       QStringLiteral("Path is too long: \r\n") + tooLong},
      {itFolder, existing + QStringLiteral("a:b"), bad, bad},
      {itFolder, QStringLiteral("C:/data"), QString(), notThere + QStringLiteral("C:/data")},
      {itFolder, existing + QStringLiteral("a|b"), badFolder, badFolder},
      {itFolder, existing + QStringLiteral("a?b"), badFolder, badFolder},
      {itFolder, existing + QStringLiteral("\"quoted\""), badFolder, badFolder},
      {itFile, existing + QStringLiteral("a.txt"), QString(), QString()},
      {itFile, QStringLiteral("relative.txt"), QString(), QString()},
      {itFile, existing + QStringLiteral("a?.txt"), bad, bad},
      {itFile, existing + QStringLiteral("a:b.txt"), bad, bad},
      {itFile, existing + QStringLiteral("a\\b.txt"), bad, bad},
      {itFile, existing + QStringLiteral("tab\there.txt"), bad, bad},
      // Only the file-name part is held to the file-name rules: folder names may hold any of
      // these.
      {itFile, existing + QStringLiteral("x|y/a.txt"), QString(), QString()},
      {itFile, existing + QStringLiteral("\"*<>?|/a.txt"), QString(), QString()},
      {itFile, existing + QStringLiteral("x|y/a|.txt"), bad, bad},
  };
  for (const Case& c : cases) {
    TVexaPathEdit edit;
    edit.SetInputType(c.Type);
    edit.Edit()->setText(c.Text);
    EXPECT_EQ(edit.PathHasValidChars(), c.Chars) << c.Text.toStdString();
    EXPECT_EQ(edit.PathIsValid(), c.Valid) << c.Text.toStdString();
    // Nothing the user typed can raise: the buttons follow the checks.
    EXPECT_EQ(edit.ButtonCreate()->isEnabled(), c.Chars.isEmpty()) << c.Text.toStdString();
    EXPECT_EQ(edit.ButtonApply()->isEnabled(), c.Valid.isEmpty()) << c.Text.toStdString();
  }

  TMessageBoxCapture boxes;
  TVexaPathEdit edit;
  // SetPath adds the final '/', which the box text repeats. The method returns false, and on a
  // valid path it returns true with no further box.
  edit.SetPath(missing);
  EXPECT_FALSE(edit.PathIsValidMsg());
  ASSERT_EQ(boxes.Count(), 1);
  EXPECT_EQ(boxes.Last().Text, notThere + missing + u'/');
  EXPECT_EQ(boxes.Last().Icon(), MB_ICONERROR);
  edit.SetPath(existing);
  EXPECT_TRUE(edit.PathIsValidMsg());
  EXPECT_EQ(boxes.Count(), 1);
}

TEST(PathEdit, TypingColoursTheEditAndSetsTheButtons) {
  const QString existing = Folder();
  TVexaPathEdit edit;
  // The Apply button only appears at the next change of the path, not when the switch is set.
  edit.SetShowApplyBtn(true);
  EXPECT_FALSE(Shown(edit.ButtonApply())); // shown from the next change of the path
  int changes = 0;
  edit.OnPathChanged = [&](QObject* Sender) {
    EXPECT_EQ(Sender, &edit);
    ++changes;
  };

  Type(edit, existing);
  EXPECT_EQ(edit.EditColor(), TVexaPathEdit::ExistsColor);
  // The edit's Base colour is the palette form of ExistsColor; the missing colour below is checked
  // the same way.
  EXPECT_EQ(edit.Edit()->palette().color(QPalette::Base), QColor(204, 255, 204));
  EXPECT_TRUE(edit.ButtonCreate()->isEnabled());
  EXPECT_TRUE(edit.ButtonApply()->isEnabled());
  EXPECT_TRUE(Shown(edit.ButtonApply()));
  EXPECT_EQ(changes, existing.size());

  // Appending "new" makes the folder missing. Create stays enabled because the characters are
  // valid, while Apply needs the folder to exist.
  QTest::keyClicks(edit.Edit(), QStringLiteral("new"));
  EXPECT_EQ(edit.EditColor(), TVexaPathEdit::MissingColor);
  EXPECT_EQ(edit.Edit()->palette().color(QPalette::Base), QColor(255, 208, 208));
  EXPECT_TRUE(edit.ButtonCreate()->isEnabled());
  EXPECT_FALSE(edit.ButtonApply()->isEnabled());

  // A folder that appears or goes is seen at the next click.
  QDir().mkpath(existing + QStringLiteral("new"));
  QTest::mouseClick(edit.Edit(), Qt::LeftButton);
  EXPECT_EQ(edit.EditColor(), TVexaPathEdit::ExistsColor);
  QDir(existing + QStringLiteral("new")).removeRecursively();
  // Clicking the control itself, not only the edit, also checks the path again.
  QTest::mouseClick(&edit, Qt::LeftButton, {}, QPoint(2, 2));
  EXPECT_EQ(edit.EditColor(), TVexaPathEdit::MissingColor);

  // A file path is green only for an existing file, never for a folder.
  edit.SetInputType(itFile);
  edit.SetPath(existing);
  EXPECT_EQ(edit.EditColor(), TVexaPathEdit::MissingColor);
  edit.SetPath(tarn::test::PutFile(existing + QStringLiteral("a.txt"), "x"));
  EXPECT_EQ(edit.EditColor(), TVexaPathEdit::ExistsColor);
}

TEST(PathEdit, PathTakesAFinalDelimiterForFolders) {
  TVexaPathEdit edit;
  edit.SetPath(QStringLiteral("/tmp/x"));
  // SetPath and Path both add the final '/'. Path also trims spaces, and an empty path stays empty
  // rather than becoming "/".
  EXPECT_EQ(edit.Edit()->text(), QStringLiteral("/tmp/x/"));
  edit.Edit()->setText(QStringLiteral("  /tmp/y  "));
  EXPECT_EQ(edit.Path(), QStringLiteral("/tmp/y/"));
  edit.SetPath(QString());
  EXPECT_EQ(edit.Path(), QString());

  edit.SetInputType(itFile);
  edit.SetPath(QStringLiteral(" /tmp/a.txt"));
  // File paths are neither trimmed nor given a delimiter.
  EXPECT_EQ(edit.Path(), QStringLiteral(" /tmp/a.txt"));
}

TEST(PathEdit, InputTypeSetsHintsAndOnlyTheStandardCaptions) {
  struct Case {
    QString Caption;
    TInputType Type;
    QString Expected;
  };
  // SetInputType only replaces the exact standard captions "Folder" and "File". Other text, a
  // different case and an empty caption stay as they are.
  const Case cases[] = {
      {QStringLiteral("Folder"), itFile, QStringLiteral("File")},
      {QStringLiteral("File"), itFolder, QStringLiteral("Folder")},
      {QStringLiteral("File"), itFile, QStringLiteral("File")},
      {QStringLiteral("Images"), itFile, QStringLiteral("Images")},
      {QStringLiteral("folder"), itFile, QStringLiteral("folder")},
      {QString(), itFile, QString()},
  };
  for (const Case& c : cases) {
    TVexaPathEdit edit;
    edit.SetCaption(c.Caption);
    edit.SetInputType(c.Type);
    EXPECT_EQ(edit.Caption(), c.Expected) << c.Caption.toStdString();
  }
  TVexaPathEdit edit;
  edit.SetInputType(itFile);
  EXPECT_EQ(edit.BrowseButton()->toolTip(), QStringLiteral("Browse for a file"));
  EXPECT_EQ(edit.ButtonExplore()->toolTip(),
            QStringLiteral("Locate this file in Windows Explorer"));
  edit.SetShowCreateBtn(false);
  edit.SetShowOpenSrc(false);
  EXPECT_FALSE(Shown(edit.ButtonCreate()));
  EXPECT_FALSE(Shown(edit.ButtonExplore()));
}

TEST(PathEdit, AttachedListsFollowThePath) {
  const QString root = Folder();
  QDir().mkpath(root + QStringLiteral("sub"));
  tarn::test::PutFile(root + QStringLiteral("sub/in.txt"), "x");

  TVexaPathEdit edit;
  TFileListBox files;
  TDirectoryListBox folders;
  QLabel label;
  folders.SetDirLabel(&label);
  int folderChanges = 0;
  folders.OnChange = [&] { ++folderChanges; };
  edit.SetDirectory(&folders);
  edit.SetFileListBox(&files);

  // The file list shows a valid folder, the documents folder otherwise.
  edit.SetPath(root + QStringLiteral("sub"));
  EXPECT_EQ(files.Directory(), root + QStringLiteral("sub"));
  EXPECT_EQ(files.FileNames(), QStringList{QStringLiteral("in.txt")});
  edit.SetPath(root + QStringLiteral("none"));
  // Missing and invalid paths both send the file list to the documents folder. Its Directory has
  // no final delimiter, hence WithTrailingDelimiter.
  EXPECT_EQ(WithTrailingDelimiter(files.Directory()), DocumentsFolder());
  edit.SetPath(root + QStringLiteral("a|b"));
  EXPECT_EQ(WithTrailingDelimiter(files.Directory()), DocumentsFolder());
  // The folder list moves only while OnPathChanged is assigned.
  EXPECT_NE(folders.Directory(), root + QStringLiteral("sub"));

  int pathChanges = 0;
  edit.OnPathChanged = [&](QObject*) {
    ++pathChanges;
    // The folder list must already have moved when OnPathChanged fires.
    EXPECT_EQ(folders.Directory(), root + QStringLiteral("sub")); // moved first
  };
  edit.SetPath(root + QStringLiteral("sub"));
  EXPECT_EQ(pathChanges, 1);
  EXPECT_EQ(folders.Directory(), root + QStringLiteral("sub"));
  EXPECT_EQ(label.text(), root + QStringLiteral("sub")); // its own steps run
  EXPECT_EQ(folderChanges, 0);                           // its change event does not
  ASSERT_TRUE(folders.OnChange);                         // and is back in place
  edit.OnPathChanged = nullptr;

  // A file path leaves the file list alone; a list that goes is forgotten.
  edit.SetInputType(itFile);
  edit.SetPath(root + QStringLiteral("sub/in.txt"));
  // A file path leaves the file list in the folder it showed before.
  EXPECT_EQ(files.Directory(), root + QStringLiteral("sub"));
  {
    auto* gone = new TFileListBox;
    edit.SetFileListBox(gone);
    // The list is deleted while still attached. The next SetPath must not use it, and FileListBox
    // then returns null.
    delete gone;
  }
  edit.SetInputType(itFolder);
  edit.SetPath(root);
  EXPECT_EQ(edit.FileListBox(), nullptr);
}

TEST(PathEdit, CreateMakesTheFolderOrTheEmptyFile) {
  TMessageBoxCapture boxes;
  const QString root = Folder();
  TVexaPathEdit edit;
  int created = 0;
  edit.OnCreateFolder = [&](QObject* Sender) {
    EXPECT_EQ(Sender, &edit);
    ++created;
  };

  // Both missing levels a and b are made by one click. The edit turns green, Apply is enabled,
  // OnCreateFolder fires once and no box appears.
  edit.SetPath(root + QStringLiteral("a/b"));
  EXPECT_EQ(edit.EditColor(), TVexaPathEdit::MissingColor);
  edit.ButtonCreate()->click();
  EXPECT_TRUE(QFileInfo(root + QStringLiteral("a/b")).isDir());
  EXPECT_EQ(edit.EditColor(), TVexaPathEdit::ExistsColor);
  EXPECT_TRUE(edit.ButtonApply()->isEnabled());
  EXPECT_EQ(created, 1);
  EXPECT_EQ(boxes.Count(), 0);

  // A folder below a file cannot be made: the message, and no report of a folder made.
  tarn::test::PutFile(root + QStringLiteral("plain"), "x");
  edit.SetPath(root + QStringLiteral("plain/sub"));
  edit.CreatePath();
  ASSERT_EQ(boxes.Count(), 1);
  EXPECT_TRUE(boxes.Last().Text.startsWith(QStringLiteral("Cannot create folder: ")));
  EXPECT_EQ(created, 1);

  // A path the checks refuse: their message, nothing made.
  edit.Edit()->setText(root + QStringLiteral("x:y"));
  edit.CreatePath();
  EXPECT_EQ(boxes.Last().Text, QStringLiteral("The path has invalid characters!"));
  EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("x:y")));
  EXPECT_EQ(created, 1);

  // A file: made empty, without a byte-order mark; an existing file is left as it is.
  edit.SetInputType(itFile);
  // A non-ASCII name in a folder that does not exist yet: the folder is made and the file is
  // written empty.
  edit.SetPath(root + QStringLiteral("new/é.txt"));
  edit.ButtonCreate()->click();
  EXPECT_TRUE(QFileInfo(root + QStringLiteral("new/é.txt")).isFile());
  EXPECT_EQ(QFileInfo(root + QStringLiteral("new/é.txt")).size(), 0);
  EXPECT_EQ(edit.EditColor(), TVexaPathEdit::ExistsColor);
  EXPECT_EQ(created, 2);
  // Create on an existing file keeps its content.
  tarn::test::PutFile(root + QStringLiteral("keep.txt"), "kept");
  edit.SetPath(root + QStringLiteral("keep.txt"));
  edit.ButtonCreate()->click();
  EXPECT_EQ(tarn::test::FileBytes(root + QStringLiteral("keep.txt")), QByteArray("kept"));

  // A file that cannot be written: the writer's message in an error box, the control goes on.
  boxes.Clear();
  edit.SetPath(root + QStringLiteral("plain/inside.txt"));
  edit.ButtonCreate()->click();
  ASSERT_EQ(boxes.Count(), 1);
  EXPECT_TRUE(boxes.Last().Text.startsWith(QStringLiteral("Error writing to file ")));
  EXPECT_EQ(boxes.Last().Icon(), MB_ICONERROR);
  // OnCreateFolder fires for the file attempt even though writing failed, taking the count from 2
  // to 3.
  EXPECT_EQ(created, 3);

  // A file below folders whose names hold characters the file-name rules refuse: the folders
  // are made as for any other path.
  boxes.Clear();
  for (const QString& name :
       {QStringLiteral("a|b/c.txt"), QStringLiteral("new\"*<>?|/more|/d.txt")}) {
    edit.SetPath(root + name);
    EXPECT_TRUE(edit.ButtonCreate()->isEnabled()) << name.toStdString();
    edit.ButtonCreate()->click();
    EXPECT_TRUE(QFileInfo(root + name).isFile()) << name.toStdString();
    EXPECT_EQ(QFileInfo(root + name).size(), 0) << name.toStdString();
    EXPECT_EQ(edit.EditColor(), TVexaPathEdit::ExistsColor) << name.toStdString();
  }
  EXPECT_EQ(boxes.Count(), 0);
  // Two more files made, one per name in the loop, with no message.
  EXPECT_EQ(created, 5);
  tarn::test::PutFile(root + QStringLiteral("a|b/kept.txt"), "kept");
  edit.SetPath(root + QStringLiteral("a|b/kept.txt"));
  edit.ButtonCreate()->click();
  EXPECT_EQ(tarn::test::FileBytes(root + QStringLiteral("a|b/kept.txt")), QByteArray("kept"));
  edit.SetPath(root + QStringLiteral("plain/x|y/inside.txt"));
  edit.ButtonCreate()->click();
  ASSERT_EQ(boxes.Count(), 1);
  EXPECT_TRUE(boxes.Last().Text.startsWith(QStringLiteral("Error writing to file ")));

  // A relative file path is made in the current folder.
  const QString before = QDir::currentPath();
  // A relative path is resolved against the current folder. It is restored right after the call,
  // before the checks that could fail.
  ASSERT_TRUE(QDir::setCurrent(root));
  edit.SetPath(QStringLiteral("relative.txt"));
  edit.CreatePath();
  QDir::setCurrent(before);
  EXPECT_TRUE(QFileInfo(root + QStringLiteral("relative.txt")).isFile());
}

TEST(PathEdit, EnterCreatesWhenCreateIsOfferedThenReports) {
  TMessageBoxCapture boxes;
  const QString root = Folder();
  TVexaPathEdit edit;
  QStringList events;
  edit.OnCreateFolder = [&](QObject*) { events.append(QStringLiteral("create")); };
  edit.OnPressEnter = [&](QObject*) { events.append(QStringLiteral("enter")); };
  // The handler may change the key. A null QChar drops it, so typing "by#enter%" leaves
  // "byenter_".
  edit.OnKeyPress = [&](QObject*, QChar& Key) {
    if (Key == u'#')
      Key = QChar(); // swallowed
    else if (Key == u'%')
      Key = u'_';
  };

  Type(edit, root + QStringLiteral("by#enter%"));
  EXPECT_EQ(edit.Edit()->text(), root + QStringLiteral("byenter_"));
  QTest::keyClick(edit.Edit(), Qt::Key_Return);
  EXPECT_TRUE(QFileInfo(root + QStringLiteral("byenter_")).isDir());
  // With Create offered, Enter creates the folder first and then reports OnPressEnter.
  EXPECT_EQ(events, (QStringList{QStringLiteral("create"), QStringLiteral("enter")}));

  // Without "Create" (hidden, or disabled for an invalid path) Enter only reports.
  events.clear();
  // With Create hidden, Enter makes nothing. With an empty path, Create is disabled and Enter
  // again only reports.
  edit.SetShowCreateBtn(false);
  edit.SetPath(root + QStringLiteral("hidden"));
  QTest::keyClick(edit.Edit(), Qt::Key_Enter);
  EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("hidden")));
  edit.SetShowCreateBtn(true);
  edit.Edit()->setText(QString());
  QTest::keyClick(edit.Edit(), Qt::Key_Return);
  EXPECT_EQ(events, (QStringList{QStringLiteral("enter"), QStringLiteral("enter")}));
  EXPECT_EQ(boxes.Count(), 0);
}

TEST(PathEdit, ExploreAndApply) {
  TMessageBoxCapture boxes;
  // Records shell requests instead of carrying them out.
  TShellCapture shell;
  const QString root = Folder();
  TVexaPathEdit edit;

  // With an empty path, Explore shows a box and sends nothing to the shell.
  edit.ButtonExplore()->click();
  ASSERT_EQ(boxes.Count(), 1);
  EXPECT_EQ(boxes.Last().Text, QStringLiteral("No file/folder selected!"));
  EXPECT_TRUE(shell.Requests().empty());

  edit.SetPath(root);
  edit.ButtonExplore()->click();
  ASSERT_EQ(shell.Requests().size(), 1u);
  EXPECT_EQ(shell.Requests()[0].Action, saOpen);
  // A folder is opened, while a missing folder gives a box and no request.
  EXPECT_EQ(shell.Requests()[0].Url.toLocalFile(), root);
  edit.SetPath(root + QStringLiteral("missing"));
  edit.Explore();
  EXPECT_EQ(shell.Requests().size(), 1u);
  EXPECT_TRUE(boxes.Last().Text.startsWith(QStringLiteral("Folder does not exist:")));

  edit.SetInputType(itFile);
  edit.SetPath(tarn::test::PutFile(root + QStringLiteral("f.txt"), "x"));
  edit.Explore();
  ASSERT_EQ(shell.Requests().size(), 2u);
  // A file is shown as an item in its folder instead of being opened.
  EXPECT_EQ(shell.Requests()[1].Action, saShowItem);
  EXPECT_EQ(shell.Requests()[1].Url.toLocalFile(), root + QStringLiteral("f.txt"));

  edit.SetShowApplyBtn(true);
  edit.SetPath(root + QStringLiteral("g.txt"));
  ASSERT_TRUE(edit.ButtonApply()->isEnabled());
  QObject* sender = nullptr;
  edit.OnApplyButton = [&](QObject* Sender) { sender = Sender; };
  // Apply reports the button as the sender and disables itself until the next change.
  edit.ButtonApply()->click();
  EXPECT_EQ(sender, edit.ButtonApply());
  EXPECT_FALSE(edit.ButtonApply()->isEnabled());
}

TEST(PathEdit, EnablingChecksThePathAgain) {
  TVexaPathEdit edit;
  edit.SetEnabled(false);
  EXPECT_FALSE(edit.Enabled());
  EXPECT_FALSE(edit.Edit()->isEnabled());
  EXPECT_FALSE(edit.ButtonCreate()->isEnabled());
  edit.SetEnabled(true);
  EXPECT_TRUE(edit.Edit()->isEnabled());
  // Enabling runs the checks again, so Create stays off while the path is empty and turns on once
  // there is a path.
  EXPECT_FALSE(edit.ButtonCreate()->isEnabled()); // the path is still empty
  edit.SetPath(QStringLiteral("/tmp/x"));
  edit.SetEnabled(false);
  edit.SetEnabled(true);
  EXPECT_TRUE(edit.ButtonCreate()->isEnabled());

  edit.SetIsReadOnly(true);
  EXPECT_TRUE(edit.Edit()->isReadOnly());
}

TEST(PathEdit, BrowseTakesTheChosenFolderOrFile) {
  const QString root = Folder();
  QDir().mkpath(root + QStringLiteral("pick"));
  tarn::test::PutFile(root + QStringLiteral("pick/image.png"), "x");

  TVexaPathEdit edit;
  edit.SetOpenDlgTitle(QStringLiteral("Where?"));
  // The dialog opens at the nearest folder that exists.
  edit.SetPath(root + QStringLiteral("pick/not/yet"));
  // WhenModal answers the next modal dialog while Browse waits on it: here it checks the title,
  // the folder mode and the start folder.
  WhenModal([&](QWidget* Modal) {
    auto* dialog = qobject_cast<QFileDialog*>(Modal);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Where?"));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::Directory);
    // The path's nearest existing ancestor, "pick", is where the dialog opens.
    EXPECT_EQ(dialog->directory().absolutePath(), root + QStringLiteral("pick"));
    QMetaObject::invokeMethod(dialog, "accept");
  });
  edit.BrowseButton()->trigger();
  // The chosen folder is taken with a final delimiter.
  EXPECT_EQ(edit.Path(), root + QStringLiteral("pick/"));

  // Cancelled: the path stays.
  WhenModal([](QWidget* Modal) { qobject_cast<QDialog*>(Modal)->reject(); });
  edit.Browse();
  EXPECT_EQ(edit.Path(), root + QStringLiteral("pick/"));

  edit.SetInputType(itFile);
  // Only the part before '|' becomes the dialog's name filter.
  edit.SetFileFilter(QStringLiteral("Images (*.png)|*.png"));
  edit.SetPath(root + QStringLiteral("pick"));
  WhenModal([&](QWidget* Modal) {
    auto* dialog = qobject_cast<QFileDialog*>(Modal);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("Images (*.png)")});
    EXPECT_EQ(dialog->directory().absolutePath(), root + QStringLiteral("pick"));
    dialog->selectFile(root + QStringLiteral("pick/image.png"));
    QMetaObject::invokeMethod(dialog, "accept");
  });
  edit.Browse();
  EXPECT_EQ(edit.Path(), root + QStringLiteral("pick/image.png"));

  // Without a filter the dialog lists all files; without a file name it opens in documents.
  QString name;
  WhenModal([&](QWidget* Modal) {
    auto* dialog = qobject_cast<QFileDialog*>(Modal);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->nameFilters(), QStringList{QStringLiteral("All files (*)")});
    // With the second argument true the dialog is a save dialog. The ".txt" suffix is given
    // without its dot, and with no filter it lists all files.
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptSave);
    EXPECT_EQ(dialog->defaultSuffix(), QStringLiteral("txt"));
    EXPECT_EQ(WithTrailingDelimiter(dialog->directory().absolutePath()),
              WithTrailingDelimiter(QDir(DocumentsFolder()).absolutePath()));
    dialog->reject();
  });
  // The documents folder must exist for the dialog to open there.
  QDir().mkpath(DocumentsFolder());
  // On cancel ShowFileDialog returns false and leaves the name empty.
  EXPECT_FALSE(ShowFileDialog(name, true, QString(), QString(), QString(), QStringLiteral(".txt")));
  EXPECT_EQ(name, QString());
}

TEST(PathEdit, FileSystemChecks) {
  const QString root = Folder();
  // The root and the current folder (empty path) are on a real drive; a missing path and a path
  // with an embedded NUL give DRIVE_NO_ROOT_DIR.
  EXPECT_GE(PathDriveType(QStringLiteral("/")), DRIVE_REMOVABLE);
  EXPECT_GE(PathDriveType(QString()), DRIVE_REMOVABLE); // the current folder's
  EXPECT_EQ(PathDriveType(root + QStringLiteral("missing")), DRIVE_NO_ROOT_DIR);
  EXPECT_EQ(PathDriveType(QString::fromUtf16(u"/tmp/a\0b", 8)), DRIVE_NO_ROOT_DIR);
  // DriveReady and DiskInDrive give true for the root and the current folder, and false for a
  // missing path.
  EXPECT_TRUE(DriveReady(QStringLiteral("/")));
  EXPECT_TRUE(DriveReady(QString()));
  EXPECT_FALSE(DriveReady(root + QStringLiteral("missing")));
  EXPECT_TRUE(DiskInDrive(QStringLiteral("/")));
  EXPECT_TRUE(DiskInDrive(QString()));
  EXPECT_FALSE(DiskInDrive(root + QStringLiteral("missing")));
}
