#include "Priority.h"

#include <QDir>
#include <QStringList>

#include <cerrno>

#include <sys/resource.h>
#include <unistd.h>

void RaiseProcessPriority() {
  // The platform's top class is real time, which it grants only to privileged users and turns
  // into the high class for the others; high is the ceiling here (nice -10), as a CPU-bound
  // calculation at the top of the scale starves the desktop.
  constexpr int HighClassNice = -10;
  int floor = HighClassNice;
  rlimit limit{};
  if (geteuid() != 0 && getrlimit(RLIMIT_NICE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
    floor = qMax(floor, 20 - int(qMin<rlim_t>(limit.rlim_cur, 40)));
  // Each thread has its own nice value; worker threads made before this call keep theirs
  // unless they are set one by one.
  const QStringList threads =
      QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  const auto raise = [floor](id_t Thread) {
    errno = 0;
    const int current = getpriority(PRIO_PROCESS, Thread);
    if (errno == 0 && floor < current)
      setpriority(PRIO_PROCESS, Thread, floor);
  };
  if (threads.isEmpty())
    raise(0);
  for (const QString& thread : threads) {
    bool ok = false;
    const uint id = thread.toUInt(&ok);
    if (ok)
      raise(id_t(id));
  }
}
