#include "MessageBoxHost.h"

#include "Errors.h"

#include <cstdio>
#include <mutex>

namespace {

int PrintToStandardError(const QString& Text, const QString& Caption, int /*Flags*/) {
  const QByteArray line = (Caption + QStringLiteral(": ") + Text + QLatin1Char('\n')).toUtf8();
  std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
  std::fflush(stderr);
  return IDOK;
}

std::mutex HookLock;

TMessageBoxHook& Hook() {
  static TMessageBoxHook hook = PrintToStandardError;
  return hook;
}

} // namespace

TMessageBoxHook SetMessageBoxHook(TMessageBoxHook NewHook) {
  std::lock_guard lock(HookLock);
  TMessageBoxHook previous = std::move(Hook());
  Hook() = NewHook ? std::move(NewHook) : TMessageBoxHook(PrintToStandardError);
  return previous;
}

int MessageBoxShow(const QString& Text, const QString& Caption, int Flags) {
  TMessageBoxHook hook;
  {
    std::lock_guard lock(HookLock);
    hook = Hook();
  }
  // Called outside the lock: a box may run an event loop that shows another box.
  return hook(Text, Caption, Flags);
}

TMessageBoxCapture::TMessageBoxCapture(int Result) : FResult(Result) {
  FPrevious = SetMessageBoxHook([this](const QString& Text, const QString& Caption, int Flags) {
    FCalls.push_back(RMessageBoxCall{Text, Caption, Flags});
    return FResult;
  });
}

TMessageBoxCapture::~TMessageBoxCapture() {
  SetMessageBoxHook(std::move(FPrevious));
}

const RMessageBoxCall& TMessageBoxCapture::Last() const {
  Assert(!FCalls.empty(), QStringLiteral("No message box was shown!"));
  return FCalls.back();
}
