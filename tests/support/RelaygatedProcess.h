#ifndef RELAYGATE_TESTS_RELAYGATED_PROCESS_H
#define RELAYGATE_TESTS_RELAYGATED_PROCESS_H

// relaygated as a real child process of a test, in the foreground, for one
// domain of the caller's TestEnvironment (whose directories it inherits
// through the environment).  The constructor returns once the domain's lock
// is held, which relaygated takes only when its socket listens.

#include <string>
#include <vector>

#include <sys/types.h>

namespace relaygate {
namespace testing {

class RelaygatedProcess {
public:
    // Starts `relaygated --foreground --domain <domain> <extraArgs...>` and
    // waits until the domain's lock is held.  Throws std::runtime_error when
    // the process cannot be started, exits first, or never takes the lock.
    explicit RelaygatedProcess(const std::string& domain, std::vector<std::string> extraArgs = {});
    ~RelaygatedProcess();   // SIGTERM and wait; SIGKILL after 10 s

    RelaygatedProcess(const RelaygatedProcess&) = delete;
    RelaygatedProcess& operator=(const RelaygatedProcess&) = delete;

    pid_t pid() const { return m_pid; }

    // SIGKILL and reap, as a crash would end it.
    void kill9();

    // SIGTERM, wait for the exit and return the raw wait status (use
    // WIFEXITED/WEXITSTATUS); -1 when the process was already reaped.
    int terminate();

    // The relaygated executable the tests run.
    static std::string path();

private:
    bool waitForExit(int timeoutMs, int& status);

    std::string m_domain;
    pid_t m_pid;
};

}  // namespace testing
}  // namespace relaygate

#endif
