/*
 * Maps the platform's message-box flags onto a QMessageBox and maps the button pressed back to the
 * platform's answer codes. InstallQtMessageBox puts this function behind the message-box host.
 */
#include "Dialogs.h"

#include <QApplication>
#include <QMessageBox>

int QtMessageBox(const QString& Text, const QString& Caption, int Flags) {
  // The active window is the parent, so the box is modal over it; with no active window the box
  // has no parent.
  QMessageBox box(QApplication::activeWindow());
  box.setWindowTitle(Caption);
  box.setTextFormat(Qt::PlainText);
  box.setText(Text);
  // Icon and button type are separate bit fields of Flags, each masked out before its switch; an
  // unknown value gets no icon or an OK button.
  switch (Flags & MB_ICONMASK) {
  case MB_ICONERROR:
    box.setIcon(QMessageBox::Critical);
    break;
  case MB_ICONQUESTION:
    box.setIcon(QMessageBox::Question);
    break;
  case MB_ICONWARNING:
    box.setIcon(QMessageBox::Warning);
    break;
  case MB_ICONINFORMATION:
    box.setIcon(QMessageBox::Information);
    break;
  default:
    box.setIcon(QMessageBox::NoIcon);
    break;
  }
  switch (Flags & MB_TYPEMASK) {
  case MB_OKCANCEL:
    box.setStandardButtons(QMessageBox::Ok | QMessageBox::Cancel);
    // The escape button is the answer to Escape, so a Yes-No box, which sets none, has no such
    // answer.
    box.setEscapeButton(QMessageBox::Cancel);
    break;
  case MB_YESNOCANCEL:
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    box.setEscapeButton(QMessageBox::Cancel);
    break;
  case MB_YESNO:
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    break;
  default:
    box.setStandardButtons(QMessageBox::Ok);
    box.setEscapeButton(QMessageBox::Ok);
    break;
  }
  box.exec();
  switch (box.standardButton(box.clickedButton())) {
  case QMessageBox::Ok:
    return IDOK;
  case QMessageBox::Yes:
    return IDYES;
  case QMessageBox::No:
    return IDNO;
  case QMessageBox::Cancel:
    return IDCANCEL;
  default:
    // Closed without a button (only boxes with a Cancel or an OK-only box can be).
    return (Flags & MB_TYPEMASK) == MB_OK ? IDOK : IDCANCEL;
  }
}

TMessageBoxHook InstallQtMessageBox() {
  return SetMessageBoxHook(QtMessageBox);
}
