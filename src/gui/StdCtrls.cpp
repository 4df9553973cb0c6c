/*
 * Counts nested BeginUpdate calls so painting is switched off at the first call and back on only
 * when the count returns to zero.
 */
#include "StdCtrls.h"

#include "Errors.h"

void TListBox::BeginUpdate() {
  if (FUpdateDepth++ == 0)
    setUpdatesEnabled(false);
}

void TListBox::EndUpdate() {
  Assert(FUpdateDepth > 0, QStringLiteral("EndUpdate without BeginUpdate"));
  if (--FUpdateDepth == 0)
    setUpdatesEnabled(true);
}

QStringList TListBox::Lines() const {
  QStringList lines;
  for (int i = 0; i < count(); ++i)
    lines.append(item(i)->text());
  return lines;
}
