#pragma once
// The file list of the support library: a TFileListBox that selects items by position or by
// name, moves the selection up and down, keeps the selected file across a refresh, deletes the
// selected file to the trash with the Delete key, and shows the text of the item under the mouse
// as its hint.
//
// The current item is the one that has the focus frame and is selected; ItemIndex is -1 when
// there is none. Programmatic selection (SelectItem and the steps built on it) fires OnChange
// once and OnChangeEx never; MoveSelectionUp and MoveSelectionDwn fire OnChangeEx themselves.
// A selection the user makes fires OnChangeEx (new and previous index) and then OnChange.
//
// A folder that vanishes under the list leaves the list as it was until it is read again (it is
// then empty); deleting an item whose file is gone shows "File does not exist!" and keeps it.

#include "FileCtrl.h"

#include <QString>

#include <functional>

// The new and the previous current index (-1: none).
using TOnSelChanged = std::function<void(QObject* Sender, int CurrentItem, int PreviousItem)>;

class TVexaFileList : public TFileListBox {
  Q_OBJECT

public:
  explicit TVexaFileList(QWidget* Parent = nullptr);

  // The Delete key deletes the current file (on at first).
  bool DelDeletesFile() const { return FDeleteFile; }
  void SetDelDeletesFile(bool Value) { FDeleteFile = Value; }
  // The user is asked before a file is deleted (on at first).
  bool DelShowConfirm() const { return FDelConfirm; }
  void SetDelShowConfirm(bool Value) { FDelConfirm = Value; }
  // The hint follows the item under the mouse (on at first).
  bool HintItemAuto() const { return FHintItemAu; }
  void SetHintItemAuto(bool Value) { FHintItemAu = Value; }
  // The hint, shown as the tooltip while ShowHint is on (on at first). It starts as
  // "Press the "Delete" key to delete the selected file from disk.".
  QString Hint() const { return FHint; }
  void SetHint(const QString& Value);
  bool ShowHint() const { return FShowHint; }
  void SetShowHint(bool Value);

  std::function<void(QObject* Sender)> OnBeforeDelete;
  std::function<void(QObject* Sender)> OnAfterDelete;
  TOnSelChanged OnChangeEx;
  // The click step: after a click on an item and after SelectItemClick.
  std::function<void(QObject* Sender)> OnClick;
  // After a key was released, once the control acted on it.
  std::function<void(QObject* Sender, int Key)> OnKeyUp;

  // The current index, -1 when no item is current.
  int ItemIndex() const;
  // Selects exactly that item and makes it current, then OnChange. An index below 0 is the
  // assertion "Assertion failure", one at or past the count "TVexaFileList.SelectItem ItemPos<
  // Count".
  void SelectItem(int ItemPos);
  // Selects the first item named as the file-name part of ItemName, in any letter case; nothing
  // happens when that item is current already or none has the name.
  void SelectItem(const QString& ItemName);
  void SelectFirstItem();
  // SelectItem, then the click step; nothing for an empty list.
  void SelectItemClick(int ItemPos);
  // The click step when an item is current.
  void SimulateClickCurItem();
  // The first item selected when none is current, then the click step; nothing for an empty
  // list.
  void SimulateClickCurItemForce();
  // The current item's text; empty when none is current.
  QString SelectedItem() const;
  int SelectionCount() const;
  void InvertSelection();
  // No item is selected or current; no event.
  void DeselectAll();
  // Select the item above (below) the current one and fire OnChangeEx; false, and nothing
  // changes, on the first (last) item. Moving down with no current item selects the first.
  bool MoveSelectionUp();
  bool MoveSelectionDwn();
  // Deletes the current file to the trash (asking first with DelShowConfirm), then removes the
  // selected items from the list and selects the item at the same place (the new last one when
  // the last was deleted). A file that is gone shows "File does not exist!" and stays listed; a
  // file that is not deleted shows the warning "File not deleted.\r\n" + its name and is still
  // taken off the list. Nothing happens without a current item.
  void DeleteCurrentFile();
  // Removes the selected items from the list (no file is touched) and selects the item at the
  // current one's place.
  void DeleteSelectedAndFocus();

protected:
  // The base's reading, then the file that was current is selected again when it is still there.
  void ReadFileNames() override;
  // OnChangeEx when the current index moved since it was last reported, then the base's step.
  void Change() override;
  // OnClick; the change step when the current index moved since it was last reported.
  virtual void Click();
  void keyReleaseEvent(QKeyEvent* Event) override;
  void mouseMoveEvent(QMouseEvent* Event) override;
  bool viewportEvent(QEvent* Event) override;

private:
  QString FullName(int Index) const;
  void RemoveSelectedAndSelect(int Index);
  void ApplyToolTip();

  bool FDeleteFile = true;
  bool FDelConfirm = true;
  bool FHintItemAu = true;
  bool FShowHint = true;
  QString FHint;
  // The current index when the change step last ran; programmatic selections update it.
  int FLastSel = -1;
  // Set while the control changes the selection itself: the change step stays quiet.
  bool FSelecting = false;
};
