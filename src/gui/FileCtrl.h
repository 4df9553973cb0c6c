#pragma once
// File controls: the file list box, the directory list box and the filter combo box, and the
// filter and mask texts they share with the file dialogs.
//
// A mask is one or more patterns separated by ';' ("*.bmp;*.png"); patterns match file names
// without regard to case, and "*.*" matches every name, also one without a dot. A filter is
// pairs of a description and a mask separated by '|' ("Text files (*.txt)|*.txt|All|*.*").

#include <QComboBox>
#include <QList>
#include <QListWidget>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <functional>

#include <QLabel>

// The filter of the file dialogs when they are given none.
inline const QString AllFilesFilter = QStringLiteral("All files (*.*)|*.*");

// The patterns of a mask in QDir's form ("*.*" becomes "*"); "*" for an empty mask.
QStringList MaskPatterns(const QString& Mask);

struct RFilterEntry {
  QString Description;
  QString Mask;
};
// The pairs of a filter; a description without a mask gets "*".
QList<RFilterEntry> ParseFilter(const QString& Filter);
// The filter as Qt's file dialogs take it: "Text files (*.txt)|*.txt" gives
// "Text files (*.txt)". A description that does not end with its patterns in brackets gets
// them appended, so that the dialog filters by the mask and not by the description's text.
QStringList FilterToNameFilters(const QString& Filter);

// ---- File list box --------------------------------------------------------------------------

// The files of one folder that match a mask, sorted by name. Hidden files are not listed.
// Derived lists change what is listed by overriding ReadFileNames and what a change of the
// selection does by overriding Change; a derived list calls Update in its constructor, since
// the base lists the folder before the derived class exists.
class TFileListBox : public QListWidget {
  Q_OBJECT
public:
  explicit TFileListBox(QWidget* Parent = nullptr);

  // The listed folder, without a trailing '/' (the process's current folder at first).
  QString Directory() const { return FDirectory; }
  // Lists the folder; the selection is lost.
  void SetDirectory(const QString& Value);
  QString Mask() const { return FMask; }
  void SetMask(const QString& Value);
  // The full path of the selected file; empty when none is selected.
  QString FileName() const;
  // The folder part (when it is not empty and exists) becomes Directory; the file of that name
  // is selected when it is listed, otherwise none is.
  void SetFileName(const QString& Value);
  // Reads the folder again, keeping the selected name when it is still listed.
  void Update();
  // The names listed, in order.
  QStringList FileNames() const;
  // Whether several files may be selected (off at first); FileName is the current one's.
  bool MultiSelect() const;
  void SetMultiSelect(bool Value);

  // After the selection changed.
  std::function<void()> OnChange;

protected:
  // Fills the list from Directory and Mask, replacing what it held; an override that calls it
  // still sees the old items and their selection before the call.
  virtual void ReadFileNames();
  // Runs after every change of the selection; runs OnChange.
  virtual void Change();
  // Selects the listed name (exact, else without regard to case); false when it is not listed.
  bool SelectName(const QString& Name);

private:
  void Refill(const QString& Keep);

  QString FDirectory;
  QString FMask = QStringLiteral("*.*");
  bool FFilling = false;
};

// ---- Directory list box ---------------------------------------------------------------------

// The path of one folder from the root down, followed by its subfolders. Choosing an item
// (double click or Enter) makes that folder the Directory. As with the file list, a class that
// overrides BuildList builds its list again in its own constructor.
class TDirectoryListBox : public QListWidget {
  Q_OBJECT
public:
  explicit TDirectoryListBox(QWidget* Parent = nullptr);

  // Without a trailing '/' except for the root.
  QString Directory() const { return FDirectory; }
  // Only an existing folder is taken; anything else leaves the list as it is.
  void SetDirectory(const QString& Value);
  // The full path an item stands for.
  QString GetItemPath(int Index) const;

  // The file list that shows the files of Directory; the label that shows the path.
  TFileListBox* FileList() const { return FFileList; }
  void SetFileList(TFileListBox* Value);
  QLabel* DirLabel() const { return FDirLabel; }
  void SetDirLabel(QLabel* Value);

  // After Directory changed.
  std::function<void()> OnChange;

protected:
  // Fills the list for Directory.
  virtual void BuildList();
  // Runs after every change of Directory: tells the file list and the label, then OnChange.
  virtual void Change();

private:
  QString FDirectory;
  QPointer<TFileListBox> FFileList;
  QPointer<QLabel> FDirLabel;
};

// ---- Filter combo box -----------------------------------------------------------------------

// The descriptions of a filter; Mask is the selected one's mask, which the linked file list
// takes whenever the selection changes.
class TFilterComboBox : public QComboBox {
  Q_OBJECT
public:
  explicit TFilterComboBox(QWidget* Parent = nullptr);

  QString Filter() const { return FFilter; }
  void SetFilter(const QString& Value);
  // The selected entry's mask; "*" when none is selected.
  QString Mask() const;
  TFileListBox* FileList() const { return FFileList; }
  void SetFileList(TFileListBox* Value);

private:
  QString FFilter;
  QList<RFilterEntry> FEntries;
  QPointer<TFileListBox> FFileList;
};
