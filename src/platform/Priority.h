#pragma once
// The scheduling priority of the process.

// Raises the priority of every thread of the process as far as the high class (nice -10) and the
// user's limits allow; never real-time scheduling and never a lower priority. Failures are not
// reported: the process goes on at the priority it has.
void RaiseProcessPriority();
