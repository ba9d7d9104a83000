#ifndef RELAYGATE_TESTS_E2E_CHILD_PROCESS_H
#define RELAYGATE_TESTS_E2E_CHILD_PROCESS_H

// A second host process for end-to-end tests: runs a program with the test's
// environment, collects its standard output line by line and never outlives
// the test (killed and reaped on destruction).

#include <chrono>
#include <string>
#include <vector>

#include <sys/types.h>

namespace relaygate {
namespace testing {

class ChildProcess {
public:
    // Throws std::runtime_error when the program cannot be started.
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Waits for a line of output that begins with `prefix`; false when the
    // program ends or the time runs out first.
    bool waitForLine(const std::string& prefix, std::chrono::milliseconds timeout);

    // Waits for the program to end and returns its exit status; -1 when it
    // was still running after `timeout` (it is then killed) or died of a
    // signal.
    int wait(std::chrono::milliseconds timeout);

    // Every complete line read so far.
    const std::vector<std::string>& lines() const { return m_lines; }
    std::string output() const;

    pid_t pid() const { return m_pid; }

private:
    // Reads what is available within `timeout`; false at end of output.
    bool readSome(std::chrono::milliseconds timeout);
    bool reap(bool block);

    pid_t m_pid = -1;
    int m_stdout = -1;
    bool m_exited = false;
    int m_status = -1;
    std::string m_partial;
    std::vector<std::string> m_lines;
};

}  // namespace testing
}  // namespace relaygate

#endif
