#pragma once
// The gallery: one window with one of each custom edit control of the library and a log viewer
// holding a few lines of every level, so that they can be seen and tried. The window restores
// its whole state when its late initialization runs and saves it when it is destroyed, through
// the same form-state functions as every window of the program; a line at the bottom names the
// last event a control fired.

#include "Forms.h"

#include <QString>

class QLabel;
class TDirectoryListBox;
class TFloatSpinEdit;
class TLogGrid;
class TLogVerbFilter;
class TVexaFileList;
class TVexaPathEdit;
class TVexaSpinEdit;
class TVexaSpinEditD;
class TVexaSpinEditSplit;

class TfrmGallery : public TForm {
  Q_OBJECT

public:
  explicit TfrmGallery(QWidget* Owner = nullptr);
  // Saves the window's state (the application data object must still exist).
  ~TfrmGallery() override;

  TFloatSpinEdit* spnFloat = nullptr;
  TVexaSpinEdit* spnRange = nullptr;
  TVexaSpinEditSplit* spnSplit = nullptr;
  TVexaSpinEditD* spnDelayed = nullptr;
  TVexaPathEdit* edtFolder = nullptr;
  TVexaPathEdit* edtFile = nullptr;
  TDirectoryListBox* lbxFolders = nullptr;
  TVexaFileList* lbxFiles = nullptr;
  TLogVerbFilter* fltLog = nullptr;
  TLogGrid* grdLog = nullptr;
  QLabel* lblEvent = nullptr;

protected:
  // Restores the whole saved state; an error is shown and the window goes on.
  void LateInit() override;

private:
  void ShowEvent(const QString& Text);
  void FillLog();

  QString FDeleting; // the file the list is deleting
};
