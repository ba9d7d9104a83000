/*
 * Starts a program with posix_spawn and follows it through pipes until it is reaped. The
 * constructor wires up the descriptors; after that readSome() is the one place that takes in
 * output, splitting stdout into lines and gathering stderr as raw text. Nothing reads in the
 * background, so output moves only while a caller is in one of the waiting or draining methods.
 * Exit is tracked apart from output: reap() records the status once, and the methods that wait,
 * signal or kill rely on that record.
 */
#include "ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "TestEnvironment.h"

namespace relaygate {
namespace testing {

namespace {

using Clock = std::chrono::steady_clock;

void setNonBlocking(int fd)
{
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Options options)
{
    if (argv.empty())
        throw std::runtime_error("no program to run");
    // The envp and args arrays only point into these strings and into argv, so both must stay
    // unchanged until the spawn call returns.
    std::vector<std::string> environment = environmentWith(options.environment);
    std::vector<char*> envp;
    for (std::string& entry : environment)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);
    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // -1 marks a pipe that was not asked for; the cleanup, the redirections and the members all
    // test for it.
    int outPipe[2] = {-1, -1};
    int errPipe[2] = {-1, -1};
    int inPipe[2] = {-1, -1};
    auto closeAll = [&] {
        for (int fd : {outPipe[0], outPipe[1], errPipe[0], errPipe[1], inPipe[0], inPipe[1]}) {
            if (fd >= 0)
                ::close(fd);
        }
    };
    const bool readOutput = options.outputFile.empty();
    // Close-on-exec keeps the parent's ends out of the child; the copies made by dup2 lose the
    // flag and survive.
    if ((readOutput && ::pipe2(outPipe, O_CLOEXEC) != 0) ||
        (readOutput && !options.inheritErrors && ::pipe2(errPipe, O_CLOEXEC) != 0) ||
        (options.pipeInput && ::pipe2(inPipe, O_CLOEXEC) != 0)) {
        // Saved first, since the close calls may overwrite errno.
        const int error = errno;
        closeAll();
        throw std::runtime_error(std::string("pipe: ") + std::strerror(error));
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child performs these actions in the order they are added, so the pipe ends have to be
    // duplicated onto 0 to 2 before everything from 3 up is closed.
    if (readOutput) {
        posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
        if (errPipe[1] >= 0)
            posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, options.outputFile.c_str(),
                                         O_WRONLY | O_CREAT | O_APPEND, 0600);
        // Duplicating stdout, rather than opening the file twice, makes both streams share one
        // file position.
        posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    }
    if (options.pipeInput)
        posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The test's own sockets and files must not live on in the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // No PATH search takes place, so argv[0] must be a usable path. The error comes back as the
    // result, not in errno.
    const int rc = ::posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
        m_pid = -1;
        closeAll();
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    // If the parent kept the write ends open, reading would never reach the end of output.
    for (int fd : {outPipe[1], errPipe[1], inPipe[0]}) {
        if (fd >= 0)
            ::close(fd);
    }
    m_stdout = outPipe[0];
    m_stderr = errPipe[0];
    m_stdin = inPipe[1];
    // readSome() reads stderr without polling first, so an empty pipe must not block it; stdout is
    // polled instead.
    if (m_stderr >= 0)
        setNonBlocking(m_stderr);
}

ChildProcess::~ChildProcess()
{
    kill9();
    for (int fd : {m_stdout, m_stderr, m_stdin}) {
        if (fd >= 0)
            ::close(fd);
    }
}

// The timeout applies to stdout only; stderr is emptied on each call. True means that more may
// come, even if nothing arrived this time.
bool ChildProcess::readSome(std::chrono::milliseconds timeout)
{
    if (m_stderr >= 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(m_stderr, buffer, sizeof buffer)) > 0)
            m_errors.append(buffer, static_cast<std::size_t>(n));
        if (n == 0) {
            ::close(m_stderr);
            m_stderr = -1;
        }
    }
    if (m_stdout < 0) {
        // Without a stdout to poll, a short sleep keeps the loops of callers from spinning.
        if (timeout.count() > 0)
            std::this_thread::sleep_for(std::min(timeout, std::chrono::milliseconds(10)));
        return false;
    }
    pollfd pfd{m_stdout, POLLIN, 0};
    if (::poll(&pfd, 1, static_cast<int>(timeout.count())) <= 0)
        return true;
    char buffer[8192];
    const ssize_t n = ::read(m_stdout, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
        return true;
    if (n <= 0) {
        ::close(m_stdout);
        m_stdout = -1;
        // An unterminated last line counts as a line once the output ends.
        if (!m_partial.empty()) {
            m_lines.push_back(m_partial);
            m_partial.clear();
        }
        return false;
    }
    m_partial.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    // With "ab\ncd" pending, "ab" becomes a line and "cd" waits for its newline.
    while ((newline = m_partial.find('\n')) != std::string::npos) {
        m_lines.push_back(m_partial.substr(0, newline));
        m_partial.erase(0, newline + 1);
    }
    return true;
}

bool ChildProcess::writeLine(const std::string& line)
{
    if (m_stdin < 0)
        return false;
    std::string text = line + "\n";
    const char* data = text.data();
    std::size_t left = text.size();
    // A pipe may accept only part of the text, so the rest is offered again.
    while (left > 0) {
        ssize_t n = ::write(m_stdin, data, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

void ChildProcess::drain()
{
    while (m_stdout >= 0) {
        pollfd pfd{m_stdout, POLLIN, 0};
        if (::poll(&pfd, 1, 0) <= 0)
            break;
        if (!readSome(std::chrono::milliseconds(0)))
            break;
    }
    // Collects stderr even when stdout is silent or already closed.
    readSome(std::chrono::milliseconds(0));
}

bool ChildProcess::waitForLines(const std::string& prefix, std::size_t count, std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    for (;;) {
        drain();
        if (linesStartingWith(prefix).size() >= count)
            return true;
        const auto now = Clock::now();
        if (now >= deadline)
            return false;
        // Slices of at most 100 ms let stderr be emptied regularly, as its arrival does not wake
        // the poll.
        if (!readSome(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now),
                               std::chrono::milliseconds(100))) &&
            m_stdout < 0) {
            // Counted again because the end of output may just have completed a last line.
            return linesStartingWith(prefix).size() >= count;
        }
    }
}

bool ChildProcess::waitForLine(const std::string& prefix, std::chrono::milliseconds timeout)
{
    return waitForLines(prefix, 1, timeout);
}

std::vector<std::string> ChildProcess::linesStartingWith(const std::string& prefix) const
{
    std::vector<std::string> matching;
    for (const std::string& line : m_lines) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            matching.push_back(line);
    }
    return matching;
}

std::string ChildProcess::output() const
{
    std::string text;
    for (const std::string& line : m_lines)
        text += line + "\n";
    return text + m_partial;
}

std::string ChildProcess::errorOutput()
{
    readSome(std::chrono::milliseconds(0));
    return m_errors;
}

bool ChildProcess::reap(bool block)
{
    // Once reaped, the pid may belong to another process, so it is never waited for again.
    if (m_exited || m_pid <= 0)
        return true;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == m_pid) {
        m_exited = true;
        m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return true;
    }
    return false;
}

bool ChildProcess::running()
{
    return !reap(false);
}

int ChildProcess::wait(std::chrono::milliseconds timeout)
{
    const auto deadline = Clock::now() + timeout;
    // The end of output alone proves nothing (a grandchild, a service host
    // the program started, may hold the pipe): only the exit does.
    while (!reap(false)) {
        if (Clock::now() >= deadline) {
            kill9();
            return -1;
        }
        readSome(std::chrono::milliseconds(20));
    }
    // What the program wrote just before exiting may still be in the pipe.
    drain();
    return m_status;
}

int ChildProcess::finish(std::chrono::milliseconds timeout)
{
    if (m_stdin >= 0) {
        ::close(m_stdin);
        // Prevents a second close of a descriptor number that may be reused, and makes writeLine()
        // fail from here on.
        m_stdin = -1;
    }
    return wait(timeout);
}

int ChildProcess::signalAndWait(int signal, std::chrono::milliseconds timeout)
{
    // Signalling pid -1 would reach every process the user may signal.
    if (!m_exited && m_pid > 0)
        ::kill(m_pid, signal);
    return finish(timeout);
}

void ChildProcess::kill9()
{
    if (m_exited || m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    // Blocking is fine here, as SIGKILL cannot be caught or ignored.
    reap(true);
    m_status = -1;
}

}  // namespace testing
}  // namespace relaygate
