#include "CommandGuard.h"

#include "Application.h"
#include "Errors.h"
#include "MessageBoxHost.h"

void RunCommand(const std::function<void()>& Command) {
  try {
    Command();
  } catch (const std::exception& e) {
    ShowException(e);
  }
}

void ShowException(const std::exception& E) {
  const auto* own = dynamic_cast<const Exception*>(&E);
  const QString text = own ? own->Message() : QString::fromLocal8Bit(E.what());
  MessageBoxShow(text, ApplicationTitle(), MB_OK | MB_ICONERROR);
}
