// tarn-gallery: the window of the library's custom edit controls.
#include "Dialogs.h"
#include "GalleryForm.h"
#include "cbAppDataForms.h"

#include <QApplication>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  InstallQtMessageBox();
  AppData = new TAppData(QStringLiteral("Tarn Gallery"));
  // A window for trying the controls does not start itself at log-on.
  AppData->AutoStartUp = false;
  TfrmGallery* gallery = nullptr;
  AppData->CreateMainForm(gallery, true, true, flPosOnly);
  const int result = QApplication::exec();
  // The window saves its state while the application data object still exists.
  FreeApplicationForms();
  delete AppData;
  AppData = nullptr;
  return result;
}
