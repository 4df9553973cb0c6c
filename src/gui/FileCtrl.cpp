/*
 * Implements the mask and filter parsing shared with the file dialogs, and the three list
 * controls. ParseFilter splits a filter into description and mask pairs, MaskPatterns turns a mask
 * into QDir name filters, and FilterToNameFilters builds the strings the dialogs show.
 * TFileListBox refills through ReadFileNames inside Refill, with FFilling keeping row changes from
 * calling Change; Change then runs once, and only when FileName differs. TDirectoryListBox
 * rebuilds its items and passes its folder to the linked file list and label. TFilterComboBox
 * passes the selected entry's mask to the linked file list.
 */
#include "FileCtrl.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QLabel>
#include <QRegularExpression>
#include <QStyle>

namespace {

QString WithoutTrailingSlash(const QString& Path) {
  QString result = QDir::cleanPath(Path);
  // The loop stops at one character, so the root "/" stays "/".
  while (result.size() > 1 && result.endsWith(u'/'))
    result.chop(1);
  return result;
}

// Parts that were only spaces are empty after trimming and are dropped: "*.bmp; ;*.png" gives
// "*.bmp" and "*.png".
QStringList SplitMask(const QString& Mask, const QRegularExpression& Separators) {
  QStringList parts;
  for (const QString& part : Mask.split(Separators, Qt::SkipEmptyParts))
    parts.append(part.trimmed());
  parts.removeAll(QString());
  return parts;
}

} // namespace

// "*.bmp;*.*" gives "*.bmp" and "*"; "" or ";" gives "*"; "*.*;*" gives a single "*" once
// duplicates are removed.
QStringList MaskPatterns(const QString& Mask) {
  QStringList patterns;
  for (const QString& pattern : SplitMask(Mask, QRegularExpression(QStringLiteral(";"))))
    patterns.append(pattern == QLatin1String("*.*") ? QStringLiteral("*") : pattern);
  if (patterns.isEmpty())
    patterns.append(QStringLiteral("*"));
  patterns.removeDuplicates();
  return patterns;
}

QList<RFilterEntry> ParseFilter(const QString& Filter) {
  QList<RFilterEntry> entries;
  const QStringList parts = Filter.split(u'|');
  // The parts are read in pairs. "A|*.a|B" gives (A, *.a) and (B, *), because the lone last
  // description gets an empty mask that becomes "*". "A|*.a|" ends in a pair with both halves
  // empty, which is skipped.
  for (qsizetype i = 0; i < parts.size(); i += 2) {
    RFilterEntry entry{parts[i], i + 1 < parts.size() ? parts[i + 1] : QString()};
    if (entry.Description.isEmpty() && entry.Mask.isEmpty())
      continue;
    if (entry.Mask.trimmed().isEmpty())
      entry.Mask = QStringLiteral("*");
    entries.append(entry);
  }
  return entries;
}

QStringList FilterToNameFilters(const QString& Filter) {
  QStringList filters;
  // Captures the text of a final bracket that contains no brackets itself.
  const QRegularExpression trailing(QStringLiteral("\\s*\\(([^()]*)\\)\\s*$"));
  const QRegularExpression listSeparators(QStringLiteral("[;,\\s]+"));
  for (const RFilterEntry& entry : ParseFilter(Filter)) {
    QString description = entry.Description.trimmed();
    // A bracket that only restates the mask is replaced by the patterns the dialog filters with.
    const QRegularExpressionMatch match = trailing.match(description);
    // The bracket's patterns (split at ';', ',' or spaces) are compared in order with the mask's.
    // "Text files (*.txt)" with "*.txt" is cut to "Text files", then gets " (*.txt)" back; "All
    // files (*.*)" with "*.*" becomes "All files (*)".
    if (match.hasMatch() && SplitMask(match.captured(1), listSeparators) ==
                                SplitMask(entry.Mask, QRegularExpression(QStringLiteral(";"))))
      description.truncate(match.capturedStart());
    const QString patterns = MaskPatterns(entry.Mask).join(u' ');
    // A description that was only the restated bracket is replaced by the mask's text.
    if (description.isEmpty())
      description = entry.Mask.trimmed();
    filters.append(description + QStringLiteral(" (") + patterns + u')');
  }
  return filters;
}

// ---- TFileListBox ---------------------------------------------------------------------------

TFileListBox::TFileListBox(QWidget* Parent)
    : QListWidget(Parent), FDirectory(WithoutTrailingSlash(QDir::currentPath())) {
  // Clearing and reselecting inside Refill and SetFileName change the row; FFilling keeps Change
  // from running there, since those callers compare FileName before and after instead.
  connect(this, &QListWidget::currentRowChanged, this, [this] {
    if (!FFilling)
      Change();
  });
  // Called from the base constructor, so this runs the base ReadFileNames even for a derived list.
  Refill(QString());
}

void TFileListBox::SetDirectory(const QString& Value) {
  FDirectory = WithoutTrailingSlash(Value.isEmpty() ? QDir::currentPath() : Value);
  Refill(QString());
}

void TFileListBox::SetMask(const QString& Value) {
  FMask = Value;
  // Keeps the current item's name whether or not it is selected.
  Refill(currentItem() ? currentItem()->text() : QString());
}

QString TFileListBox::FileName() const {
  const QListWidgetItem* item = currentItem();
  if (!item || !item->isSelected())
    return QString();
  return QDir(FDirectory).filePath(item->text());
}

void TFileListBox::SetFileName(const QString& Value) {
  const QFileInfo info(Value);
  // Only a value containing '/' has a folder part; a bare name is looked up in the current
  // Directory. A relative folder is resolved against the process's current folder.
  const QString folder = Value.contains(u'/') ? info.absolutePath() : QString();
  if (!folder.isEmpty() && QFileInfo(folder).isDir() &&
      WithoutTrailingSlash(folder) != FDirectory) {
    FDirectory = WithoutTrailingSlash(folder);
    Refill(QString());
  }
  // Taken after any refill above, which has already run Change if that changed FileName.
  const QString before = FileName();
  FFilling = true;
  if (!SelectName(info.fileName()))
    setCurrentRow(-1);
  FFilling = false;
  if (FileName() != before)
    Change();
}

void TFileListBox::Update() {
  // Unlike SetMask, keeps the name only while the current item is selected.
  Refill(currentItem() && currentItem()->isSelected() ? currentItem()->text() : QString());
}

bool TFileListBox::MultiSelect() const {
  return selectionMode() == QAbstractItemView::ExtendedSelection;
}

void TFileListBox::SetMultiSelect(bool Value) {
  setSelectionMode(Value ? QAbstractItemView::ExtendedSelection
                         : QAbstractItemView::SingleSelection);
}

QStringList TFileListBox::FileNames() const {
  QStringList names;
  // Every listed name, selected or not.
  for (int i = 0; i < count(); ++i)
    names.append(item(i)->text());
  return names;
}

void TFileListBox::ReadFileNames() {
  clear();
  QDir dir(FDirectory);
  dir.setNameFilters(MaskPatterns(FMask));
  // Without QDir::Hidden, hidden files are left out.
  dir.setFilter(QDir::Files);
  dir.setSorting(QDir::Name | QDir::IgnoreCase | QDir::LocaleAware);
  addItems(dir.entryList());
}

void TFileListBox::Change() {
  if (OnChange)
    OnChange();
}

bool TFileListBox::SelectName(const QString& Name) {
  if (Name.isEmpty())
    return false;
  // The exact-case match is tried first; in either pass the first item in list order wins.
  for (const Qt::MatchFlags flags :
       {Qt::MatchFixedString | Qt::MatchCaseSensitive, Qt::MatchFlags(Qt::MatchFixedString)}) {
    const QList<QListWidgetItem*> found = findItems(Name, flags);
    if (!found.isEmpty()) {
      setCurrentItem(found.first());
      return true;
    }
  }
  return false;
}

void TFileListBox::Refill(const QString& Keep) {
  const QString before = FileName();
  FFilling = true;
  ReadFileNames();
  SelectName(Keep);
  FFilling = false;
  if (FileName() != before)
    Change();
}

// ---- TDirectoryListBox ----------------------------------------------------------------------

namespace {
constexpr int PathRole = Qt::UserRole;
}

TDirectoryListBox::TDirectoryListBox(QWidget* Parent)
    : QListWidget(Parent), FDirectory(WithoutTrailingSlash(QDir::currentPath())) {
  // Activating the current folder's own item ends in SetDirectory's early return.
  connect(this, &QListWidget::itemActivated, this,
          [this](QListWidgetItem* Item) { SetDirectory(Item->data(PathRole).toString()); });
  BuildList();
}

void TDirectoryListBox::SetDirectory(const QString& Value) {
  if (Value.isEmpty() || !QFileInfo(Value).isDir())
    return;
  // A relative path is made absolute against the process's current folder before comparing.
  const QString folder = WithoutTrailingSlash(QFileInfo(Value).absoluteFilePath());
  if (folder == FDirectory)
    return;
  FDirectory = folder;
  BuildList();
  Change();
}

QString TDirectoryListBox::GetItemPath(int Index) const {
  const QListWidgetItem* it = item(Index);
  return it ? it->data(PathRole).toString() : QString();
}

void TDirectoryListBox::SetFileList(TFileListBox* Value) {
  FFileList = Value;
  if (FFileList)
    FFileList->SetDirectory(FDirectory);
}

void TDirectoryListBox::SetDirLabel(QLabel* Value) {
  FDirLabel = Value;
  if (FDirLabel)
    FDirLabel->setText(FDirectory);
}

void TDirectoryListBox::BuildList() {
  clear();
  const QStyle* style = QApplication::style();
  const QIcon open = style->standardIcon(QStyle::SP_DirOpenIcon);
  const QIcon closed = style->standardIcon(QStyle::SP_DirClosedIcon);
  // The path from the root down to the folder.
  QStringList levels{QStringLiteral("/")};
  QString path;
  for (const QString& part : FDirectory.split(u'/', Qt::SkipEmptyParts)) {
    path += u'/' + part;
    levels.append(path);
  }
  int depth = 0;
  for (const QString& level : levels) {
    const QString name = level == QLatin1String("/") ? level : QFileInfo(level).fileName();
    auto* it = new QListWidgetItem(open, QString(depth * 2, u' ') + name, this);
    it->setData(PathRole, level);
    ++depth;
  }
  // The folder itself becomes current before the subfolder items are added below it.
  setCurrentRow(count() - 1);
  QDir dir(FDirectory);
  dir.setFilter(QDir::Dirs | QDir::NoDotAndDotDot);
  dir.setSorting(QDir::Name | QDir::IgnoreCase | QDir::LocaleAware);
  for (const QString& sub : dir.entryList()) {
    auto* it = new QListWidgetItem(closed, QString(depth * 2, u' ') + sub, this);
    it->setData(PathRole, dir.filePath(sub));
  }
}

void TDirectoryListBox::Change() {
  if (FFileList)
    FFileList->SetDirectory(FDirectory);
  if (FDirLabel)
    FDirLabel->setText(FDirectory);
  if (OnChange)
    OnChange();
}

// ---- TFilterComboBox ------------------------------------------------------------------------

TFilterComboBox::TFilterComboBox(QWidget* Parent) : QComboBox(Parent) {
  // Fires for user choices; SetFilter blocks it and sets the mask itself, so the file list refills
  // once.
  connect(this, &QComboBox::currentIndexChanged, this, [this] {
    if (FFileList)
      FFileList->SetMask(Mask());
  });
  SetFilter(AllFilesFilter);
}

void TFilterComboBox::SetFilter(const QString& Value) {
  FFilter = Value;
  FEntries = ParseFilter(Value);
  const QSignalBlocker blocker(this);
  clear();
  for (const RFilterEntry& entry : FEntries)
    addItem(entry.Description);
  setCurrentIndex(FEntries.isEmpty() ? -1 : 0);
  if (FFileList)
    FFileList->SetMask(Mask());
}

QString TFilterComboBox::Mask() const {
  const int index = currentIndex();
  // An index that is -1 or past the entries gives "*", matching every file.
  return index >= 0 && index < FEntries.size() ? FEntries[index].Mask : QStringLiteral("*");
}

void TFilterComboBox::SetFileList(TFileListBox* Value) {
  FFileList = Value;
  if (FFileList)
    FFileList->SetMask(Mask());
}
