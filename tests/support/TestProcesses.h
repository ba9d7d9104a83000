#ifndef RELAYGATE_TESTS_TEST_PROCESSES_H
#define RELAYGATE_TESTS_TEST_PROCESSES_H

// Every process a test starts, detached service hosts included, inherits
// marks from the test's environment: the ctest run's, the test process's,
// and the test's runtime directory.  A daemon keeps the environment it was
// started with, so a test can end whatever it started, and a check at the
// end of the run can find what a test left without touching another run's
// processes.  (tests/tools/test_processes.py spells the same marks.)

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace relaygate {
namespace testing {

extern const char* const kTestRunVariable;       // RELAYGATE_TEST_RUN
extern const char* const kTestProcessVariable;   // RELAYGATE_TEST_PROCESS

// "ctest-<pid>-<start time>" of this process's nearest ctest ancestor; ""
// outside ctest.
std::string ctestRunTag();
// "<pid>-<start time>" (a pid alone may be reused); "" once it is gone.
std::string processTag(pid_t pid);

// Live processes whose environment has variable=value, this process and
// its ancestors aside.
std::vector<pid_t> processesMarked(const std::string& variable, const std::string& value);

// Ends every process marked variable=value: SIGTERM (and SIGCONT, for one a
// test stopped), SIGKILL once `stopLimit` passed; processes forked meanwhile
// are found by the next scan.  The pids it had to end.
std::vector<pid_t> endProcessesMarked(const std::string& variable, const std::string& value,
                                      std::chrono::milliseconds stopLimit);

// RELAYGATE_TEST_STOP_SECONDS, default 20 s.
std::chrono::milliseconds testStopLimit();

}  // namespace testing
}  // namespace relaygate

#endif
