/*
 * Runs a window's commands inside a catch for std::exception and turns a caught error into an
 * error box whose text depends on the error's kind.
 */
#include "CommandGuard.h"

#include "Application.h"
#include "Errors.h"
#include "MessageBoxHost.h"
#include "cbLogHook.h"

#include <new>

void RunCommand(const std::function<void()>& Command) {
  // Only std::exception and its subclasses are caught here; anything else that is thrown goes on
  // past this function.
  try {
    Command();
  } catch (const std::exception& e) {
    ShowException(e);
  }
}

void ShowException(const std::exception& E) {
  QString text;
  // The assertion case is tested first, so it is the one taken for an assertion error even if that
  // error is also an Exception.
  if (const auto* broken = dynamic_cast<const EAssertionFailed*>(&E)) {
    // Where in the source it failed is for the log; the user reads what went wrong.
    AppLog(lvErrors, broken->Describe());
    text = broken->Text().isEmpty() ? QStringLiteral("Assertion failure") : broken->Text();
  } else if (const auto* own = dynamic_cast<const Exception*>(&E))
    text = own->Message();
  else if (dynamic_cast<const std::bad_alloc*>(&E))
    text = QStringLiteral("Out of memory");
  else
    text = QString::fromLocal8Bit(E.what());
  MessageBoxShow(text, ApplicationTitle(), MB_OK | MB_ICONERROR);
}
