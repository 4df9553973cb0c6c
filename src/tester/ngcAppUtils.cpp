#include "ngcAppUtils.h"

#include "Application.h"
#include "Priority.h"

QString AppDir() {
  return ApplicationExeFolder();
}

void SetRealtimePriority() {
  // Real-time scheduling of a CPU-bound calculation can freeze the desktop; the high class is
  // the ceiling.
  RaiseProcessPriority();
}
