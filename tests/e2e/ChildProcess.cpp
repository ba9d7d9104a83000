/*
 * Starts a program with its standard output on a pipe and turns what it prints into lines. The
 * pipe is drained only while a caller sits in waitForLine or wait, both through readSome, which
 * collects bytes in m_partial and moves finished lines to m_lines. The exit is collected by reap,
 * which records it in m_exited and m_status for wait and the destructor. Nothing is locked, so an
 * object is for one thread at a time.
 */
#include "ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace relaygate {
namespace testing {

ChildProcess::ChildProcess(const std::vector<std::string>& argv)
{
    if (argv.empty())
        throw std::runtime_error("no program to run");
    int pipeFds[2];
    // Both ends close at exec, but the duplicate made on descriptor 1 does not inherit the flag,
    // so the child keeps its standard output.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));

    std::vector<char*> args;
    for (const std::string& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
    // posix_spawn returns the error number instead of setting errno, and does not search PATH.
    const int rc = ::posix_spawn(&m_pid, args[0], &actions, nullptr, args.data(), environ);
    // The write end closed next is the parent's copy; while it stayed open, read could never
    // report the end of output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeFds[1]);
    if (rc != 0) {
        ::close(pipeFds[0]);
        throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(rc));
    }
    m_stdout = pipeFds[0];
}

ChildProcess::~ChildProcess()
{
    // Once reaped, the pid may belong to another process, so it must not be signalled.
    if (!m_exited && m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        reap(true);
    }
    if (m_stdout >= 0)
        ::close(m_stdout);
}

bool ChildProcess::readSome(std::chrono::milliseconds timeout)
{
    if (m_stdout < 0)
        return false;
    pollfd pfd{m_stdout, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(timeout.count()));
    // A timeout or a failed poll means "nothing yet"; false is kept for the end of output.
    if (ready <= 0)
        return true;
    char buffer[4096];
    const ssize_t n = ::read(m_stdout, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
        return true;
    if (n <= 0) {
        ::close(m_stdout);
        m_stdout = -1;
        // A last line without a newline still counts as a line.
        if (!m_partial.empty()) {
            m_lines.push_back(m_partial);
            m_partial.clear();
        }
        return false;
    }
    m_partial.append(buffer, static_cast<std::size_t>(n));
    std::size_t newline;
    // With "ab" pending, reading "c\nd" adds the line "abc" and leaves "d" pending.
    while ((newline = m_partial.find('\n')) != std::string::npos) {
        m_lines.push_back(m_partial.substr(0, newline));
        m_partial.erase(0, newline + 1);
    }
    return true;
}

bool ChildProcess::reap(bool block)
{
    if (m_exited)
        return true;
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(m_pid, &status, block ? 0 : WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done != m_pid)
        return false;
    m_exited = true;
    // Exit code 3 gives 3; death by a signal gives -1.
    m_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
}

bool ChildProcess::waitForLine(const std::string& prefix, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Starts at 0 in each call, so a line read during an earlier call can match again.
    std::size_t checked = 0;
    for (;;) {
        for (; checked < m_lines.size(); ++checked) {
            if (m_lines[checked].compare(0, prefix.size(), prefix) == 0)
                return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            return false;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // The end of output may just have added a last line, so the loop gives up only when no
        // line is left unchecked.
        if (!readSome(std::min(left, std::chrono::milliseconds(100))) && checked == m_lines.size())
            return false;
    }
}

int ChildProcess::wait(std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // The output is read while waiting, so a chatty program never blocks on
    // a full pipe; the end of output alone proves nothing (a grandchild may
    // hold the pipe), only the exit does.
    while (!reap(false)) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(m_pid, SIGKILL);
            reap(true);
            // Overwrites what reap stored, since the program may have ended by itself just before
            // the kill.
            m_status = -1;
            return -1;
        }
        if (!readSome(std::chrono::milliseconds(50)))
            ::usleep(50 * 1000);
    }
    // Collects what was written just before the exit. readSome also returns true when nothing
    // came, so the poll is what ends the loop if a grandchild keeps the pipe open.
    while (readSome(std::chrono::milliseconds(0)) && m_stdout >= 0) {
        pollfd pfd{m_stdout, POLLIN, 0};
        if (::poll(&pfd, 1, 0) <= 0)
            break;
    }
    return m_status;
}

std::string ChildProcess::output() const
{
    std::string text;
    for (const std::string& line : m_lines)
        text += line + "\n";
    return text + m_partial;
}

}  // namespace testing
}  // namespace relaygate
