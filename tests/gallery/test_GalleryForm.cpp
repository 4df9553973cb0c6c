/*
 * Tests the gallery window: its controls and how they are linked, a log seeded with every level,
 * saving of each control's state to the INI file when the application frees its windows and
 * restoring it at late initialization, a damaged INI value reported while the other values still
 * load, and the file path following the file list, including deletions. Each test gets a fresh
 * AppData in private user folders from TAppDataScope. Saved settings are applied only when
 * LateInit delivers the late-init message, not by the window's constructor.
 */
#include "FileCtrl.h"
#include "GalleryForm.h"
#include "GuiTestUtil.h"
#include "IniFiles.h"
#include "MessageBoxHost.h"
#include "TestFiles.h"
#include "cbAppDataForms.h"
#include "cvFileListBox.h"
#include "cvFloatSpinEdit.h"
#include "cvLog.h"
#include "cvLogFilter.h"
#include "cvPathEdit.h"
#include "cvSpinEdit.h"
#include "cvSpinEditDelayed.h"

#include <QCoreApplication>
#include <QFileInfo>
#include <QLabel>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using guitest::TAppDataScope;

// Runs the window's late initialization, as the program's event loop does.
void LateInit(TForm& Form) {
  // The message is queued; processEvents delivers it before LateInit returns, so restored values
  // are in place for the next check.
  PostLateInitMessage(&Form);
  QCoreApplication::processEvents();
}

} // namespace

TEST(Gallery, OneOfEachControlAndALogOfEveryLevel) {
  TAppDataScope scope;
  // The scope has already pointed the user folders at a private root; Construct then makes AppData
  // there.
  scope.Construct();
  TfrmGallery gallery;
  EXPECT_EQ(gallery.Name(), QStringLiteral("frmGallery"));
  EXPECT_EQ(gallery.edtFolder->Caption(), QStringLiteral("Folder"));
  EXPECT_EQ(gallery.edtFile->Caption(), QStringLiteral("File"));
  EXPECT_EQ(gallery.edtFile->InputType(), itFile);
  // The folder edit feeds the file list, and the log filter drives the log grid.
  EXPECT_EQ(gallery.edtFolder->FileListBox(), gallery.lbxFiles);
  EXPECT_EQ(gallery.fltLog->Log(), gallery.grdLog);
  EXPECT_FALSE(gallery.isVisible()); // the error line did not pop the window up

  // Every level has a line; the filter reaches down to Debug.
  for (int level = lvDebug; level <= lvErrors; ++level)
    EXPECT_GE(
        gallery.grdLog->RamLog()->Count(true, TLogVerbLvl(level)) -
            (level < lvErrors ? gallery.grdLog->RamLog()->Count(true, TLogVerbLvl(level + 1)) : 0),
        1)
        << level;
  // The counts above are taken per level and up, so each difference is the lines of one level
  // alone; at Debug the filter must show every line, hence rows equal the whole RAM log.
  gallery.fltLog->SetVerbosity(lvDebug);
  EXPECT_EQ(gallery.grdLog->Verbosity(), lvDebug);
  EXPECT_EQ(gallery.grdLog->FilteredRowCount(), gallery.grdLog->RamLog()->Lines().Count());

  // The line at the bottom names the last event.
  gallery.spnFloat->SetValue(3.25);
  // The event label gives the control's caption and its new value.
  EXPECT_EQ(gallery.lblEvent->text(), QStringLiteral("Float spin edit: 3.25"));
}

TEST(Gallery, TheWindowIsSavedWhenItGoesAndRestoredAtItsLateInit) {
  TAppDataScope scope;
  TAppData& app = scope.Construct();
  const QString folder = tarn::test::NewTempFolder();
  for (const char* name : {"one.bmp", "two.bmp", "three.bmp"})
    tarn::test::PutFile(folder + QLatin1String(name), "x");

  // As the program starts it: the main window, its late initialization, then changes.
  TfrmGallery* first = nullptr;
  // Made as the main window through AppData, which stores it in first.
  app.CreateMainForm(first, true, false, flPosOnly);
  ASSERT_NE(first, nullptr);
  // A first start: no INI file exists yet, so this late init restores nothing and the changes
  // below stand.
  LateInit(*first);
  // The saved Width below comes from this 700.
  first->setGeometry(20, 30, 700, 500);
  first->spnFloat->SetValue(-4.5);
  first->spnRange->SetValue(77);
  first->spnSplit->SetValue(33);
  first->spnDelayed->SetValue(5);
  first->edtFolder->SetPath(folder);
  first->edtFile->SetPath(folder + QStringLiteral("one.bmp"));
  first->lbxFiles->SelectItem(QStringLiteral("two.bmp"));
  first->fltLog->SetVerbosity(lvImportant);
  const QRect geometry(first->pos(), first->size());
  // Destroying the windows is what writes their state; first is not used after this.
  FreeApplicationForms();

  // The file holds every control under the window's section.
  const TIniFile ini(scope.IniFile());
  const QString section = QStringLiteral("frmGallery");
  EXPECT_EQ(ini.ReadString(section, QStringLiteral("edtFolder"), QString()), folder);
  EXPECT_EQ(ini.ReadString(section, QStringLiteral("edtFile"), QString()),
            folder + QStringLiteral("one.bmp"));
  EXPECT_EQ(ini.ReadString(section, QStringLiteral("lbxFiles"), QString()),
            folder + QStringLiteral("two.bmp"));
  // The log grid is saved as its verbosity number, set here through the filter.
  EXPECT_EQ(ini.ReadInteger(section, QStringLiteral("grdLog"), -1), int(lvImportant));
  EXPECT_EQ(ini.ReadInteger(section, QStringLiteral("spnSplit"), -1), 33);
  EXPECT_EQ(ini.ReadInteger(section, QStringLiteral("Width"), -1), 700);

  TfrmGallery second;
  // Before late init the control still has its default, so the constructor does not restore.
  EXPECT_NE(second.spnFloat->Value(), -4.5);
  LateInit(second);
  EXPECT_EQ(QRect(second.pos(), second.size()), geometry);
  EXPECT_EQ(second.spnFloat->Value(), -4.5);
  EXPECT_EQ(second.spnRange->Value(), 77);
  EXPECT_EQ(second.spnSplit->Value(), 33);
  EXPECT_EQ(second.spnDelayed->Value(), 5);
  EXPECT_EQ(second.edtFolder->Path(), folder);
  // Folder existing shows in the edit's colour.
  EXPECT_EQ(second.edtFolder->EditColor(), TVexaPathEdit::ExistsColor);
  EXPECT_EQ(second.edtFile->Path(), folder + QStringLiteral("one.bmp"));
  // The folder list holds the path without the trailing '/' that folder has.
  EXPECT_EQ(second.lbxFolders->Directory() + u'/', folder);
  // The file list selection comes back as a full path.
  EXPECT_EQ(second.lbxFiles->FileName(), folder + QStringLiteral("two.bmp"));
  EXPECT_EQ(second.grdLog->Verbosity(), lvImportant);
  EXPECT_EQ(second.fltLog->Verbosity(), lvImportant);
}

TEST(Gallery, ADamagedSettingIsShownAndTheWindowGoesOn) {
  TAppDataScope scope;
  scope.Construct();
  TIniFile ini(scope.IniFile());
  ini.WriteString(QStringLiteral("frmGallery"), QStringLiteral("spnRange"), QStringLiteral("12"));
  // Nine is outside the verbosity range, so reading this key fails.
  ini.WriteString(QStringLiteral("frmGallery"), QStringLiteral("grdLog"), QStringLiteral("9"));
  ini.WriteString(QStringLiteral("frmGallery"), QStringLiteral("edtFolder"),
                  QStringLiteral("/no/such|folder"));

  // Installed before the window exists so the box shown at late init is captured.
  TMessageBoxCapture boxes;
  TfrmGallery gallery;
  LateInit(gallery);
  // Only one box: the invalid path characters in edtFolder show as a colour and a message, not as
  // a box.
  ASSERT_EQ(boxes.Count(), 1);
  EXPECT_EQ(boxes.Last().Text,
            QStringLiteral("Range check error (key \"grdLog\" in section [frmGallery] of %1)")
                .arg(scope.IniFile()));
  EXPECT_EQ(boxes.Last().Icon(), MB_ICONERROR);
  EXPECT_EQ(gallery.spnRange->Value(), 12); // read before the damaged key
  EXPECT_EQ(gallery.edtFolder->PathHasValidChars(), QStringLiteral("Invalid characters in path!"));
  EXPECT_EQ(gallery.edtFolder->EditColor(), TVexaPathEdit::MissingColor);
  // The damaged verbosity is not applied, so the grid stays at lvVerbose.
  EXPECT_EQ(gallery.grdLog->Verbosity(), lvVerbose);
  gallery.fltLog->SetVerbosity(lvErrors); // still working
  EXPECT_EQ(gallery.grdLog->Verbosity(), lvErrors);
}

// The file path follows the file list as the user moves through it, with the mouse or the
// keys, and the event line tells whether a deletion happened.
TEST(Gallery, TheFilePathFollowsTheListAndDeletionsAreToldAsTheyWent) {
  TAppDataScope scope;
  scope.Construct();
  const QString folder = tarn::test::NewTempFolder();
  for (const char* name : {"a.bmp", "b.bmp", "c.bmp"})
    tarn::test::PutFile(folder + QLatin1String(name), "x");
  TfrmGallery gallery;
  // Fills the file list; show makes the clicks and keys below reach it.
  gallery.edtFolder->SetPath(folder);
  gallery.show();
  TVexaFileList* files = gallery.lbxFiles;
  ASSERT_EQ(files->count(), 3);
  files->setFocus();
  // Clicking the centre of the first row selects it and sets the file path.
  QTest::mouseClick(files->viewport(), Qt::LeftButton, Qt::NoModifier,
                    files->visualItemRect(files->item(0)).center());
  EXPECT_EQ(gallery.edtFile->Path(), folder + QStringLiteral("a.bmp"));
  QTest::keyClick(files, Qt::Key_Down);
  EXPECT_EQ(files->SelectedItem(), QStringLiteral("b.bmp"));
  EXPECT_EQ(gallery.edtFile->Path(), folder + QStringLiteral("b.bmp"));
  // End jumps to the last entry.
  QTest::keyClick(files, Qt::Key_End);
  EXPECT_EQ(gallery.edtFile->Path(), folder + QStringLiteral("c.bmp"));
  QTest::keyClick(files, Qt::Key_Up);
  EXPECT_EQ(gallery.edtFile->Path(), folder + QStringLiteral("b.bmp"));

  // Answered No: the file stays, and the line says so.
  TMessageBoxCapture boxes(IDNO);
  // Delete asks first; the capture answers No.
  QTest::keyClick(files, Qt::Key_Delete);
  EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("b.bmp")));
  EXPECT_EQ(gallery.lblEvent->text(), QStringLiteral("File not deleted"));
  // Answered Yes: gone, and the path moves to the file selected after it.
  files->SelectItem(QStringLiteral("a.bmp"));
  // The capture now answers Yes.
  boxes.SetResult(IDYES);
  QTest::keyClick(files, Qt::Key_Delete);
  EXPECT_FALSE(QFileInfo::exists(folder + QStringLiteral("a.bmp")));
  EXPECT_EQ(gallery.lblEvent->text(), QStringLiteral("File deleted"));
  EXPECT_EQ(gallery.edtFile->Path(), folder + QStringLiteral("c.bmp"));
}
