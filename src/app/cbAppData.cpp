#include "cbAppData.h"

#include "ccCore.h"

#include <cstdio>

TAppData* AppData = nullptr;

void AppLog(TLogVerbLvl Level, const QString& Msg) {
  // One line whatever the message holds, so that each call stays one line of the output.
  const QString line = Verbosity2String(Level) + QStringLiteral(": ") +
                       ReplaceLineBreaks(Msg, QStringLiteral(" ")) + u'\n';
  std::fputs(line.toLocal8Bit().constData(), stderr);
}
