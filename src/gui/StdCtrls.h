#pragma once
// The list box: a list of text lines that the matching code fills through the string-list view.

#include "Views.h"

#include <QListWidget>

class TListBox : public QListWidget, public IStringListView {
  Q_OBJECT
public:
  explicit TListBox(QWidget* Parent = nullptr) : QListWidget(Parent) {}

  void Clear() override { clear(); }
  void Append(const QString& Line) override { addItem(Line); }
  // Repainting waits until the outermost EndUpdate; an EndUpdate without BeginUpdate raises
  // EAssertionFailed.
  void BeginUpdate() override;
  void EndUpdate() override;

  QStringList Lines() const;
  int UpdateDepth() const { return FUpdateDepth; }

private:
  int FUpdateDepth = 0;
};
