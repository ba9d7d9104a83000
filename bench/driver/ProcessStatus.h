#ifndef RELAYGATE_BENCH_PROCESS_STATUS_H
#define RELAYGATE_BENCH_PROCESS_STATUS_H

#include <cstdint>
#include <string>

#include <sys/types.h>

namespace relaygate {
namespace bench {

// A field of /proc/<pid>/status given in kB ("VmRSS", "VmHWM"), in MiB;
// negative when it cannot be read.
double statusMiB(pid_t pid, const std::string& field);

// A field of /proc/<pid>/smaps_rollup ("Pss", "Private_Dirty"), in MiB;
// negative when it cannot be read.
double smapsRollupMiB(pid_t pid, const std::string& field);

// MemAvailable of /proc/meminfo, in MiB; negative when it cannot be read.
double availableMemoryMiB();

// The first three fields of /proc/loadavg ("4.42 6.77 7.36"), which say
// how busy the machine was around a run; empty when unreadable.
std::string loadAverage();

// The soft limit on open files of a process, from /proc/<pid>/limits, as
// written there ("1024", "unlimited"); empty when it cannot be read.
std::string openFileLimit(pid_t pid);

// CPU time of a process so far, every thread's (those ended included), in
// nanoseconds; negative when it cannot be read.
std::int64_t cpuTimeNs(pid_t pid);

// Raises this process's soft limit on open files to its hard limit.
void raiseOpenFileLimit();

}  // namespace bench
}  // namespace relaygate

#endif
