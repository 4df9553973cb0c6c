/*
 * Routes every message box through one process-wide hook slot whose default prints the box to
 * standard error. SetMessageBoxHook swaps the hook outright, while TMessageBoxCapture installs a
 * recording hook through a slot scope for as long as it lives.
 */
#include "MessageBoxHost.h"

#include "Errors.h"

#include <cstdio>

namespace {

// The flags are ignored, so the caller gets IDOK whatever buttons it asked for.
int PrintToStandardError(const QString& Text, const QString& Caption, int /*Flags*/) {
  const QByteArray line = (Caption + QStringLiteral(": ") + Text + QLatin1Char('\n')).toUtf8();
  std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stderr);
  std::fflush(stderr);
  return IDOK;
}

} // namespace

TMessageBoxHookSlot& MessageBoxHookSlot() {
  // A function-local static is built on the first call, so a box shown before the window exists
  // still finds the slot with its default.
  static TMessageBoxHookSlot slot(PrintToStandardError);
  return slot;
}

TMessageBoxHook SetMessageBoxHook(TMessageBoxHook Hook) {
  return MessageBoxHookSlot().Set(std::move(Hook));
}

int MessageBoxShow(const QString& Text, const QString& Caption, int Flags) {
  return MessageBoxHookSlot()(Text, Caption, Flags);
}

TMessageBoxCapture::TMessageBoxCapture(int Result)
    : FResult(Result),
      FScope(MessageBoxHookSlot(), [this](const QString& Text, const QString& Caption, int Flags) {
        // Each box is recorded before it is answered, so Last() sees it even when the caller acts
        // on the result at once.
        FCalls.push_back(RMessageBoxCall{Text, Caption, Flags});
        return FResult;
      }) {}

const RMessageBoxCall& TMessageBoxCapture::Last() const {
  Assert(!FCalls.empty(), QStringLiteral("No message box was shown!"));
  return FCalls.back();
}
