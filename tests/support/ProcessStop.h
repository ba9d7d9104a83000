#ifndef RELAYGATE_TESTS_PROCESS_STOP_H
#define RELAYGATE_TESTS_PROCESS_STOP_H

#include <sys/types.h>

#include <chrono>

namespace relaygate {
namespace testing {

// Stops a process with SIGSTOP and waits until every thread of it has
// stopped: the signal takes hold only when the thread chosen for it next
// runs, and on a busy machine the other threads go on serving meanwhile.
// False when the process did not stop within `timeout`.
bool stopProcess(pid_t pid, std::chrono::seconds timeout = std::chrono::seconds(30));

// The waiting half alone, for a process already sent SIGSTOP.
bool waitUntilStopped(pid_t pid, std::chrono::seconds timeout);

}  // namespace testing
}  // namespace relaygate

#endif
