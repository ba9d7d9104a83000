#ifndef RELAYGATE_TESTS_CHILD_PROCESS_H
#define RELAYGATE_TESTS_CHILD_PROCESS_H

// A program a test runs beside itself: a second host, a site of a
// federation, a NATS node.  It gets the test's environment (sanitizer
// settings included) with some variables replaced, as a process on another
// machine would have its own configuration and runtime directories, and
// none of the test's descriptors beyond the standard three.  Its standard
// output is read line by line, its standard input can be closed to tell it
// to finish, and it never outlives the test (killed and reaped on
// destruction).

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace relaygate {
namespace testing {

class ChildProcess {
public:
    struct Options {
        std::map<std::string, std::string> environment;   // replaced or added
        std::string outputFile;    // stdout and stderr go there; empty: stdout is read
        bool inheritErrors = false;   // with stdout read: stderr is the test's own, else kept for errorOutput()
        bool pipeInput = false;    // stdin is a pipe that finish() closes; else /dev/null
    };

    // Throws std::runtime_error when the program cannot be started.
    ChildProcess(const std::vector<std::string>& argv, Options options);
    ~ChildProcess();

    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return m_pid; }

    // Waits for a line that begins with `prefix`; false when the program
    // ends or the time runs out first.
    bool waitForLine(const std::string& prefix, std::chrono::milliseconds timeout);
    // Waits until at least `count` lines begin with `prefix`.
    bool waitForLines(const std::string& prefix, std::size_t count, std::chrono::milliseconds timeout);
    // Writes one line to the piped stdin; false when it cannot.
    bool writeLine(const std::string& line);
    // Reads whatever output is there now, without waiting.
    void drain();
    std::vector<std::string> linesStartingWith(const std::string& prefix) const;
    // Every complete line read so far.
    const std::vector<std::string>& lines() const { return m_lines; }
    // The output read so far, an unfinished last line included.
    std::string output() const;
    std::string errorOutput();   // stderr read so far (when it is kept)

    // Waits for the exit, reading the output meanwhile so that a chatty
    // program never blocks on a full pipe; the exit status, or -1 when it
    // did not end in time (it is then killed) or died of a signal.
    int wait(std::chrono::milliseconds timeout);
    // Closes stdin (when piped), which tells the program to finish, and
    // waits as wait() does.
    int finish(std::chrono::milliseconds timeout);
    // Sends a signal and waits as finish() does.
    int signalAndWait(int signal, std::chrono::milliseconds timeout);
    // SIGKILL and reap.
    void kill9();
    bool running();

private:
    // Reads what is available within `timeout`; false at the end of output.
    bool readSome(std::chrono::milliseconds timeout);
    bool reap(bool block);

    pid_t m_pid = -1;
    int m_stdout = -1;
    int m_stderr = -1;
    int m_stdin = -1;
    bool m_exited = false;
    int m_status = -1;
    std::string m_partial;
    std::string m_errors;
    std::vector<std::string> m_lines;
};

}  // namespace testing
}  // namespace relaygate

#endif
