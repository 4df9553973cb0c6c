/*
 * A file list box that selects files by row or by name, reports selection changes, deletes the
 * selected file from disk on the Delete key, and shows either a fixed hint or the name of the file
 * under the mouse. FLastSel holds the row last reported, and Change compares the current row with
 * it so handlers run only on a real move. FSelecting is raised around selection made in code, so
 * Change skips those steps. Selecting by row is the one step that sets FLastSel and calls
 * OnChange; the name, click, move and delete helpers all go through it.
 */
#include "cvFileListBox.h"

#include "CommandGuard.h"
#include "Errors.h"
#include "cbDialogs.h"
#include "cmIO.h"
#include "csExecuteShell.h"
#include "cvIniFile.h"

#include <QDir>
#include <QFileInfo>
#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScopedValueRollback>
#include <QToolTip>

namespace {

// The base persister writes the selected file of every file list; the library's list selects
// the stored file again when it exists.
const bool FileListKind = TIniFileVCL::RegisterKind<TVexaFileList>(
    nullptr,
    [](TIniFileApp& Ini, TVexaFileList& Comp, const QString& Section, const QString& Ident) {
      // SelectItem matches only the name after the last '/', so an existing stored file selects a
      // row with the same name even when it lies in another folder.
      const QString stored = Ini.ReadString(Section, Ident, QString());
      if (QFileInfo(stored).isFile())
        Comp.SelectItem(stored);
    });

} // namespace

TVexaFileList::TVexaFileList(QWidget* Parent)
    : TFileListBox(Parent),
      FHint(QStringLiteral("Press the \"Delete\" key to delete the selected file from disk.")) {
  (void)FileListKind;
  setMouseTracking(true);
  // Tracking on the viewport too delivers moves without a pressed button, which the item hint in
  // mouseMoveEvent needs.
  viewport()->setMouseTracking(true);
  connect(this, &QListWidget::itemClicked, this, [this] { RunCommand([this] { Click(); }); });
  ApplyToolTip();
  Update();
}

void TVexaFileList::SetHint(const QString& Value) {
  FHint = Value;
  ApplyToolTip();
}

void TVexaFileList::SetShowHint(bool Value) {
  FShowHint = Value;
  ApplyToolTip();
}

void TVexaFileList::ApplyToolTip() {
  // With hints off the widget tooltip is cleared; viewportEvent shows FHint itself.
  setToolTip(FShowHint ? FHint : QString());
}

QString TVexaFileList::FullName(int Index) const {
  return QDir(Directory()).filePath(item(Index)->text());
}

// ---- Selection ---------------------------------------------------------------------------------

int TVexaFileList::ItemIndex() const {
  const QListWidgetItem* current = currentItem();
  // A current row that is not selected counts as no selection, -1.
  return current && current->isSelected() ? currentRow() : -1;
}

void TVexaFileList::SelectItem(int ItemPos) {
  Assert(ItemPos >= 0);
  Assert(ItemPos < count(), QStringLiteral("TVexaFileList.SelectItem ItemPos< Count"));
  {
    // Change returns at once while FSelecting is set, so the clearing and setting here report
    // nothing; FLastSel and OnChange below then record the new row once.
    const QScopedValueRollback<bool> quiet(FSelecting, true);
    DeselectAll();
    setCurrentRow(ItemPos, QItemSelectionModel::ClearAndSelect);
  }
  FLastSel = ItemPos;
  if (OnChange)
    OnChange();
}

void TVexaFileList::SelectItem(const QString& ItemName) {
  if (count() == 0)
    return;
  // Matching is case-insensitive on the last path part: "/data/A.TXT" selects the row "a.txt". No
  // match leaves the selection unchanged.
  const QString name = ItemName.mid(ItemName.lastIndexOf(u'/') + 1);
  if (SelectedItem().compare(name, Qt::CaseInsensitive) == 0)
    return;
  for (int i = 0; i < count(); ++i)
    if (item(i)->text().compare(name, Qt::CaseInsensitive) == 0) {
      SelectItem(i);
      return;
    }
}

void TVexaFileList::SelectFirstItem() {
  if (count() > 0)
    SelectItem(0);
}

void TVexaFileList::SelectItemClick(int ItemPos) {
  if (count() == 0)
    return;
  SelectItem(ItemPos);
  Click();
}

void TVexaFileList::SimulateClickCurItem() {
  if (ItemIndex() >= 0)
    Click();
}

void TVexaFileList::SimulateClickCurItemForce() {
  if (count() == 0)
    return;
  if (ItemIndex() < 0)
    SelectItem(0);
  Click();
}

QString TVexaFileList::SelectedItem() const {
  const int index = ItemIndex();
  return index >= 0 ? item(index)->text() : QString();
}

int TVexaFileList::SelectionCount() const {
  return static_cast<int>(selectedItems().size());
}

void TVexaFileList::InvertSelection() {
  const QScopedValueRollback<bool> quiet(FSelecting, true);
  for (int i = 0; i < count(); ++i)
    item(i)->setSelected(!item(i)->isSelected());
}

void TVexaFileList::DeselectAll() {
  const QScopedValueRollback<bool> quiet(FSelecting, true);
  clearSelection();
  // Clearing the current index as well makes ItemIndex return -1.
  selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
  FLastSel = -1;
}

bool TVexaFileList::MoveSelectionUp() {
  const int previous = ItemIndex();
  // previous < 1 covers both no selection (-1) and the first row.
  if (count() < 1 || previous < 1)
    return false;
  SelectItem(previous - 1);
  if (OnChangeEx)
    OnChangeEx(this, ItemIndex(), previous);
  return true;
}

bool TVexaFileList::MoveSelectionDwn() {
  const int previous = ItemIndex();
  // With no selection, previous is -1, so any non-empty list moves to row 0; only at the last row
  // does it return false.
  if (count() < 1 || previous >= count() - 1)
    return false;
  SelectItem(previous + 1);
  if (OnChangeEx)
    OnChangeEx(this, ItemIndex(), previous);
  return true;
}

// ---- Deleting ----------------------------------------------------------------------------------

void TVexaFileList::DeleteCurrentFile() {
  const int index = ItemIndex();
  if (count() == 0 || index < 0)
    return;
  const QString file = FullName(index);
  if (!FileExistsNotify(file))
    return;
  if (OnBeforeDelete)
    OnBeforeDelete(this);
  if (!ShellDeleteFile(file, true, FDelConfirm, false))
    ShowWarning(QStringLiteral("File not deleted.\r\n") + file);
  // Index was taken before removal, so the row now at that position, the following file, becomes
  // selected.
  RemoveSelectedAndSelect(index);
  if (OnAfterDelete)
    OnAfterDelete(this);
}

void TVexaFileList::DeleteSelectedAndFocus() {
  if (count() == 0)
    return;
  RemoveSelectedAndSelect(ItemIndex());
}

void TVexaFileList::RemoveSelectedAndSelect(int Index) {
  {
    const QScopedValueRollback<bool> quiet(FSelecting, true);
    qDeleteAll(selectedItems());
  }
  FLastSel = ItemIndex();
  if (Index < 0)
    return; // no item was current: there is no place to keep
  // With 5 rows and row 4 removed, count is 4 and Index becomes 3.
  if (Index >= count())
    Index = count() - 1;
  if (count() > 0)
    SelectItem(Index);
}

// ---- Steps of the list box ---------------------------------------------------------------------

void TVexaFileList::ReadFileNames() {
  // Reloading rebuilds the items, so the selection is kept by name; FLastSel is reset because old
  // rows no longer apply.
  const QString remembered = SelectedItem();
  TFileListBox::ReadFileNames();
  FLastSel = -1;
  if (!remembered.isEmpty())
    SelectItem(remembered);
}

void TVexaFileList::Change() {
  if (FSelecting)
    return;
  const int current = ItemIndex();
  // OnChangeEx gets the new and the previous row only on a real move; FLastSel is updated whether
  // or not a handler is set.
  if (count() > 0 && current != FLastSel && OnChangeEx)
    OnChangeEx(this, current, FLastSel);
  FLastSel = current;
  TFileListBox::Change();
}

void TVexaFileList::Click() {
  if (OnClick)
    OnClick(this);
  // OnClick runs on every click, Change only when the row differs from the one last reported.
  if (ItemIndex() != FLastSel)
    Change();
}

// ---- Keys and mouse ----------------------------------------------------------------------------

void TVexaFileList::keyReleaseEvent(QKeyEvent* Event) {
  // Release without auto-repeat, so holding Delete removes one file; the base handler and OnKeyUp
  // still run afterwards.
  if (Event->key() == Qt::Key_Delete && !Event->isAutoRepeat() && FDeleteFile)
    RunCommand([this] { DeleteCurrentFile(); });
  TFileListBox::keyReleaseEvent(Event);
  if (OnKeyUp) {
    const int key = Event->key();
    RunCommand([this, key] { OnKeyUp(this, key); });
  }
}

void TVexaFileList::mouseMoveEvent(QMouseEvent* Event) {
  TFileListBox::mouseMoveEvent(Event);
  // While FHintItemAu and FShowHint are set, the hint becomes the text of the item under the
  // mouse.
  if (!FHintItemAu || !FShowHint || count() == 0)
    return;
  if (const QListWidgetItem* over = itemAt(Event->position().toPoint())) {
    if (over->text() != FHint) {
      SetHint(over->text());
      // The new text shows at the next hint pause.
      QToolTip::hideText();
    }
  } else if (!FHint.isEmpty()) {
    // Off any item the tooltip is hidden, but FHint keeps the last item's text.
    QToolTip::hideText();
  }
}

bool TVexaFileList::viewportEvent(QEvent* Event) {
  // The list's hint, not the items' own tooltips (they have none).
  if (Event->type() == QEvent::ToolTip) {
    const auto* help = static_cast<QHelpEvent*>(Event);
    if (FShowHint && !FHint.isEmpty())
      QToolTip::showText(help->globalPos(), FHint, viewport());
    else
      QToolTip::hideText();
    // Tooltip events are consumed here, so TFileListBox::viewportEvent never handles them.
    return true;
  }
  return TFileListBox::viewportEvent(Event);
}
