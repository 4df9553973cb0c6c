#include "cbLogHook.h"

#include "ccCore.h"

#include <QStringList>

#include <cstdio>

namespace {

std::mutex HookLock;

TLogHook& Hook() {
  static TLogHook hook = LogToStandardError;
  return hook;
}

} // namespace

TLogHook SetLogHook(TLogHook NewHook) {
  std::lock_guard lock(HookLock);
  TLogHook previous = std::move(Hook());
  Hook() = NewHook ? std::move(NewHook) : TLogHook(LogToStandardError);
  return previous;
}

void AppLog(TLogVerbLvl Level, const QString& Msg) {
  TLogHook hook;
  {
    std::lock_guard lock(HookLock);
    hook = Hook();
  }
  hook(Level, Msg);
}

QString LogLineText(TLogVerbLvl Level, const QString& Msg) {
  const QString name =
      Level <= lvErrors ? Verbosity2String(Level) : QStringLiteral("Level %1").arg(int(Level));
  return name + QStringLiteral(": ") + ReplaceLineBreaks(Msg, QStringLiteral(" "));
}

void LogToStandardError(TLogVerbLvl Level, const QString& Msg) {
  const QByteArray line = (LogLineText(Level, Msg) + u'\n').toLocal8Bit();
  std::fwrite(line.constData(), 1, size_t(line.size()), stderr);
  std::fflush(stderr);
}

TLogCapture::TLogCapture() {
  FPrevious = SetLogHook([this](TLogVerbLvl Level, const QString& Msg) {
    std::lock_guard lock(FLock);
    FLines.push_back(RLogHookLine{Level, Msg});
  });
}

TLogCapture::~TLogCapture() {
  SetLogHook(std::move(FPrevious));
}

std::vector<RLogHookLine> TLogCapture::Lines() const {
  std::lock_guard lock(FLock);
  return FLines;
}

QStringList TLogCapture::Texts() const {
  QStringList texts;
  for (const RLogHookLine& line : Lines())
    texts.append(line.Text());
  return texts;
}

int TLogCapture::Count() const {
  std::lock_guard lock(FLock);
  return int(FLines.size());
}

void TLogCapture::Clear() {
  std::lock_guard lock(FLock);
  FLines.clear();
}
