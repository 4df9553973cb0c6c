#pragma once
// The process-wide message-box host. Code below the window layer shows a box through
// MessageBoxShow(); the window installs a QMessageBox implementation once it exists, tests
// install a capturing hook, and until then a box is printed to standard error.

#include "GlobalHook.h"

#include <QString>

#include <vector>

// Flag and result values of the platform's message box; the flags are one button set plus at
// most one icon.
constexpr int MB_OK = 0x00;
constexpr int MB_OKCANCEL = 0x01;
constexpr int MB_YESNOCANCEL = 0x03;
constexpr int MB_YESNO = 0x04;
constexpr int MB_ICONERROR = 0x10;
constexpr int MB_ICONQUESTION = 0x20;
constexpr int MB_ICONWARNING = 0x30;
constexpr int MB_ICONINFORMATION = 0x40;
constexpr int MB_ICONMASK = 0xF0;
constexpr int MB_TYPEMASK = 0x0F;

constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Shows a box with the text, the caption and the flags and returns the button pressed.
using TMessageBoxHookSlot =
    TGlobalHook<int(const QString& Text, const QString& Caption, int Flags)>;
using TMessageBoxHook = TMessageBoxHookSlot::THook;

// The process's message-box hook. Its default writes "caption: text" to standard error and
// returns IDOK.
TMessageBoxHookSlot& MessageBoxHookSlot();

// Installs a hook and returns the one it replaces; an empty hook restores the default.
TMessageBoxHook SetMessageBoxHook(TMessageBoxHook Hook);

// Shows a modal box through the installed hook and returns its result.
int MessageBoxShow(const QString& Text, const QString& Caption, int Flags);

// One box that a TMessageBoxCapture saw.
struct RMessageBoxCall {
  QString Text;
  QString Caption;
  int Flags = 0;
  int Icon() const { return Flags & MB_ICONMASK; }
};

// Captures every box shown while it lives, answering each with a fixed result, and puts the
// previous hook back when it goes. Meant for tests and for tools that must not block on a box.
class TMessageBoxCapture {
public:
  explicit TMessageBoxCapture(int Result = IDOK);

  const std::vector<RMessageBoxCall>& Calls() const { return FCalls; }
  int Count() const { return static_cast<int>(FCalls.size()); }
  // The last box shown; raises EAssertionFailed when none was.
  const RMessageBoxCall& Last() const;
  void Clear() { FCalls.clear(); }
  void SetResult(int Result) { FResult = Result; }

private:
  std::vector<RMessageBoxCall> FCalls;
  int FResult;
  TMessageBoxHookSlot::TScope FScope;
};
