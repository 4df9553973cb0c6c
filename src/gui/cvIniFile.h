#pragma once
// The persister of the program's windows: the kinds of TIniFileApp and the controls of the
// support library (path edit, spin edit variants, float spin edit, file list, log viewer).
// Those controls register their kind here from their own source files, so this file names none
// of them: each registration says which objects it matches and how their one value is written
// and read. Kinds of TIniFileApp come first, so a control derived from one of its kinds (a file
// list box, a spin box) is handled there, and a registered reader runs only where the base
// does not read the kind (the base reads no file list box).

#include "cbINIFile.h"

#include <QObject>
#include <QString>

#include <functional>

class TIniFileVCL : public TIniFileApp {
public:
  using TIniFileApp::TIniFileApp;

  // A control kind of the library. Write and Read get the section (the owner's name) and the key
  // (the control's name); Read runs only when the key exists. Either may be empty when the base
  // already handles that direction.
  struct RKind {
    std::function<bool(const QObject& Comp)> Matches;
    std::function<void(TIniFileApp& Ini, QObject& Comp, const QString& Section,
                       const QString& Ident)>
        Write;
    std::function<void(TIniFileApp& Ini, QObject& Comp, const QString& Section,
                       const QString& Ident)>
        Read;
  };
  // Adds a kind after those registered before it (the first match wins). Returns true, so that
  // a source file can register at start-up: static const bool r = TIniFileVCL::RegisterKind(..).
  static bool RegisterKind(RKind Kind);
  // The same for the class T and its subclasses.
  template <class T>
  static bool RegisterKind(
      std::function<void(TIniFileApp& Ini, T& Comp, const QString& Section, const QString& Ident)>
          Write,
      std::function<void(TIniFileApp& Ini, T& Comp, const QString& Section, const QString& Ident)>
          Read) {
    RKind kind;
    kind.Matches = [](const QObject& Comp) { return dynamic_cast<const T*>(&Comp) != nullptr; };
    if (Write)
      kind.Write = [Write](TIniFileApp& Ini, QObject& Comp, const QString& Section,
                           const QString& Ident) {
        Write(Ini, dynamic_cast<T&>(Comp), Section, Ident);
      };
    if (Read)
      kind.Read = [Read](TIniFileApp& Ini, QObject& Comp, const QString& Section,
                         const QString& Ident) {
        Read(Ini, dynamic_cast<T&>(Comp), Section, Ident);
      };
    return RegisterKind(std::move(kind));
  }

  // The base's kinds and every registered one.
  bool IsSupported(const QObject* WinCtrl) const override;
  // The base first; then the registered kinds; an unknown kind raises
  // "Unsupported control: <class>, <name>".
  bool WriteComp(QObject* Comp) override;
  // A component without a name is an assertion failure. The base first; when it does not know
  // the kind and a key exists, the registered kinds; an unknown kind raises the error above.
  bool ReadComp(QObject* Comp) override;
};

// Saves a window of the program: nothing while the application is still initializing and Form
// is the main window (with the error box "Closing application while still initializing!" when
// the program runs from its development folder); otherwise the application data object must
// exist. An EIniFileException is logged as the warning "Cannot save INI file: <file>"; other
// errors pass.
void SaveFormState(TForm* Form, TFormLoading Loading);
// LoadFormStateApp with the kinds of TIniFileVCL.
void LoadFormState(TForm* Form, TFormLoading Loading);
