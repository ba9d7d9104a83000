#ifndef RELAYGATE_TESTS_FEDERATION_SITE_PROCESS_H
#define RELAYGATE_TESTS_FEDERATION_SITE_PROCESS_H

// A child process of a federation test with an environment of its own: the
// test's environment (sanitizer settings included) with some variables
// replaced, as a process on another machine would have its own
// configuration and runtime directories.  Its standard output is read line
// by line, its standard input can be closed to tell it to finish, and it
// never outlives the test (killed and reaped on destruction).

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace relaygate {
namespace testing {

class SiteProcess {
public:
    struct Options {
        std::map<std::string, std::string> environment;   // replaced or added
        std::string outputFile;    // stdout and stderr go there; empty: stdout is read, stderr kept
        bool pipeInput = false;    // stdin is a pipe that finish() closes; else /dev/null
    };

    // Throws std::runtime_error when the program cannot be started.
    SiteProcess(const std::vector<std::string>& argv, Options options);
    ~SiteProcess();

    SiteProcess(const SiteProcess&) = delete;
    SiteProcess& operator=(const SiteProcess&) = delete;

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
    const std::vector<std::string>& lines() const { return m_lines; }
    std::string errorOutput();   // stderr read so far (when stdout is read)

    // Closes stdin (when piped) and waits for the exit; the exit status, or
    // -1 when it did not end in time (it is then killed) or died of a signal.
    int finish(std::chrono::milliseconds timeout);
    // Sends a signal and waits as finish() does.
    int signalAndWait(int signal, std::chrono::milliseconds timeout);
    // SIGKILL and reap.
    void kill9();
    bool running();

private:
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
