/*
 * Spawns peer processes that share two pipes with this process, collects their fixed-size reports
 * and reaps them. Each child gets the report pipe's write end and the control pipe's read end.
 * Incoming bytes are gathered in m_pending until a whole report can be cut from them. Finishing
 * closes this process's copies of the peers' ends, drains the reports and then reaps, all against
 * one deadline; after that no peer can be started.
 */
#include "PeerGroup.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "MonotonicClock.h"
#include "TestEnvironment.h"

namespace relaygate {
namespace bench {

namespace {

// Has to stay above kReportFd and kControlFd, the numbers a child's pipe ends are moved to.
constexpr int kFirstPrivateFd = 10;
constexpr std::int64_t kReapPollNs = 5000000;

// A pipe whose ends sit above the descriptors a peer is given, so that
// moving them into place never overwrites one with the other.
void makePipe(int& readEnd, int& writeEnd)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));
    for (int i = 0; i < 2; ++i) {
        // Takes the lowest free descriptor from kFirstPrivateFd up and keeps close-on-exec set.
        // The low-numbered original is closed whether or not this works.
        int moved = ::fcntl(fds[i], F_DUPFD_CLOEXEC, kFirstPrivateFd);
        ::close(fds[i]);
        if (moved < 0)
            throw std::runtime_error(std::string("cannot place a pipe: ") + std::strerror(errno));
        fds[i] = moved;
    }
    readEnd = fds[0];
    writeEnd = fds[1];
}

// Leaves -1 behind, which makes a second call do nothing and tells start that the group has been
// finished.
void closeFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

}  // namespace

PeerGroup::PeerGroup(std::string peerPath)
    : m_path(std::move(peerPath)), m_reportRead(-1), m_reportWrite(-1), m_controlRead(-1), m_controlWrite(-1),
      m_failedExits(0)
{
    makePipe(m_reportRead, m_reportWrite);
    makePipe(m_controlRead, m_controlWrite);
}

PeerGroup::~PeerGroup()
{
    // After an earlier finish this has no peer left to reap. Otherwise remaining reports are
    // dropped and peers get 10 seconds before SIGKILL. The read end is closed last because finish
    // still reads from it.
    finish([](const PeerReport&) {}, 10);
    closeFd(m_reportRead);
}

void PeerGroup::start(const std::vector<std::string>& args, const std::map<std::string, std::string>& environment)
{
    if (m_reportWrite < 0)
        throw std::logic_error("peers cannot join a group that was told to finish");
    std::vector<std::string> arguments;
    arguments.push_back(m_path);
    arguments.insert(arguments.end(), args.begin(), args.end());
    arguments.push_back("--index");
    // The number of peers started so far: the third one gets "--index 2". A failed spawn adds
    // nothing to m_pids, so its index is used again.
    arguments.push_back(std::to_string(m_pids.size()));
    std::vector<char*> argv;
    // The pointers lead into the strings of `arguments`, which must not change from here until the
    // spawn.
    for (std::string& argument : arguments)
        argv.push_back(&argument[0]);
    argv.push_back(nullptr);
    std::vector<std::string> entries = relaygate::testing::environmentWith(environment);
    std::vector<char*> envp;
    for (std::string& entry : entries)
        envp.push_back(&entry[0]);
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, m_reportWrite, kReportFd);
    posix_spawn_file_actions_adddup2(&actions, m_controlRead, kControlFd);
    // Actions run in the order they were added, so this comes after both moves. It keeps a peer
    // from holding the control pipe's write end, which would stop the others from seeing that pipe
    // close.
    posix_spawn_file_actions_addclosefrom_np(&actions, kControlFd + 1);
    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawn returns the error number instead of setting errno.
    if (rc != 0)
        throw std::runtime_error("cannot start " + m_path + ": " + std::strerror(rc));
    m_pids.push_back(pid);
    m_reaped.push_back(false);
}

bool PeerGroup::next(PeerReport& report, std::int64_t deadlineNs)
{
    for (;;) {
        // Looked at before the deadline, so a report already buffered is returned even when time
        // is up. One read may bring several reports or part of one; the remainder waits in
        // m_pending.
        if (m_pending.size() >= sizeof report) {
            std::memcpy(&report, m_pending.data(), sizeof report);
            m_pending.erase(0, sizeof report);
            return true;
        }
        std::int64_t left = deadlineNs - nowNs();
        if (left <= 0)
            return false;
        pollfd fd{m_reportRead, POLLIN, 0};
        // Adding 1 ms keeps a remainder below a millisecond from becoming a zero timeout and a
        // busy loop. 2500000 ns left gives 3 ms; 5 s left is capped at 1000 ms and the loop comes
        // round again.
        int ready = ::poll(&fd, 1, static_cast<int>(std::min<std::int64_t>(left / 1000000 + 1, 1000)));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        char bytes[4096];
        ssize_t got = ::read(m_reportRead, bytes, sizeof bytes);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;   // every writer is gone
        m_pending.append(bytes, static_cast<std::size_t>(got));
    }
}

void PeerGroup::go(unsigned int peers)
{
    std::string bytes(peers, 'g');
    std::size_t at = 0;
    // A write may be interrupted or take only some of the bytes, so `at` marks where to continue.
    while (at < bytes.size()) {
        ssize_t written = ::write(m_controlWrite, bytes.data() + at, bytes.size() - at);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;   // no peer is left to read it
        at += static_cast<std::size_t>(written);
    }
}

void PeerGroup::closeReportWriter()
{
    // The report pipe ends only when every writer has closed it, this process included. With this
    // copy open, next would wait for its deadline instead of seeing the end.
    closeFd(m_reportWrite);
    closeFd(m_controlRead);
}

void PeerGroup::reap(std::int64_t deadlineNs)
{
    for (;;) {
        bool waiting = false;
        for (std::size_t i = 0; i < m_pids.size(); ++i) {
            if (m_reaped[i])
                continue;
            int status = 0;
            pid_t done = ::waitpid(m_pids[i], &status, WNOHANG);
            // ECHILD means the exit status can no longer be collected; the peer is then counted as
            // failed, since a good end cannot be shown.
            if (done == m_pids[i] || (done < 0 && errno == ECHILD)) {
                m_reaped[i] = true;
                if (done < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
                    ++m_failedExits;
            } else {
                waiting = true;
            }
        }
        if (!waiting)
            return;
        // Tested after a sweep, so each peer is checked at least once even when the deadline has
        // already passed.
        if (nowNs() >= deadlineNs)
            break;
        std::this_thread::sleep_for(std::chrono::nanoseconds(kReapPollNs));
    }
    // SIGKILL cannot be caught, so the blocking wait is for a peer that is bound to end. A peer
    // that exits by itself after the last sweep is still counted as failed.
    for (std::size_t i = 0; i < m_pids.size(); ++i) {
        if (m_reaped[i])
            continue;
        ::kill(m_pids[i], SIGKILL);
        int status = 0;
        while (::waitpid(m_pids[i], &status, 0) < 0 && errno == EINTR) {
        }
        m_reaped[i] = true;
        ++m_failedExits;
    }
}

unsigned int PeerGroup::finish(const std::function<void(const PeerReport&)>& onReport, double seconds)
{
    const std::int64_t deadline = nowNs() + static_cast<std::int64_t>(seconds * 1e9);
    closeReportWriter();
    closeFd(m_controlWrite);
    // The report pipe ends when the last peer has closed it, i.e. exited.
    PeerReport report;
    while (m_reportRead >= 0 && next(report, deadline))
        onReport(report);
    reap(deadline);
    // The count runs over the group's whole life, so a second call returns the same failures
    // again.
    return m_failedExits;
}

}  // namespace bench
}  // namespace relaygate
