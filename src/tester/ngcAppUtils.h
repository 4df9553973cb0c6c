#pragma once
// The program's small start-up utilities: the executable's folder and the priority of a
// calculation.

#include <QString>

// The folder of the running executable, ending in '/'.
QString AppDir();

// Raises the whole process's priority for a calculation: as far as the high class (nice -10) and
// the user's limits allow, never real-time scheduling, never lower. The outcome is not examined.
void SetRealtimePriority();
