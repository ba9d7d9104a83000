#include <ombrix/OmbrixStarter.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <poll.h>
#include <unistd.h>

#include "DetachedLaunch.h"
#include "ExecutableLookup.h"
#include "LockFile.h"

extern char** environ;

namespace {

const std::chrono::milliseconds kPollInterval(50);
// What is kept of a host's standard error; its reason is one line.
const std::size_t kMaxErrorText = 2048;
const char kStartedByVariable[] = "RELAYGATE_STARTED_BY";

// Polls until the lock is (or is no longer) held, or the time is up; the
// final state decides.
bool waitForLockState(const std::string& lockFile, bool held, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        if (ombrix::detail::isLockHeld(lockFile) == held)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return ombrix::detail::isLockHeld(lockFile) == held;
        std::this_thread::sleep_for(kPollInterval);
    }
}

std::chrono::steady_clock::time_point deadlineAfter(unsigned int seconds)
{
    return std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
}

// This process's environment with RELAYGATE_STARTED_BY set to its id.
std::vector<std::string> hostEnvironment()
{
    std::vector<std::string> variables;
    const std::string prefix = std::string(kStartedByVariable) + "=";
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (std::string(*entry).compare(0, prefix.size(), prefix) != 0)
            variables.push_back(*entry);
    }
    variables.push_back(prefix + std::to_string(::getpid()));
    return variables;
}

// The host's words as one line: non-empty lines joined, control characters
// dropped.
std::string oneLine(const std::string& text)
{
    std::string line;
    bool pendingBreak = false;
    for (char c : text) {
        if (c == '\n' || c == '\r') {
            pendingBreak = !line.empty();
            continue;
        }
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            continue;
        if (pendingBreak) {
            line += "; ";
            pendingBreak = false;
        }
        line += c;
    }
    return line;
}

// Reads what the pipe holds now; false once it has ended.
bool drain(int fd, std::string& text)
{
    char buffer[512];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            if (text.size() < kMaxErrorText)
                text.append(buffer, std::min(static_cast<std::size_t>(n), kMaxErrorText - text.size()));
            continue;
        }
        if (n == 0)
            return false;
        if (errno == EINTR)
            continue;
        return errno == EAGAIN || errno == EWOULDBLOCK;
    }
}

}  // namespace

OmbrixStarter::OmbrixStarter(const std::string& domain) : m_domain(domain) {}

OmbrixStarter::~OmbrixStarter() = default;

bool OmbrixStarter::pluginsLoaded()
{
    std::string error;
    return ombrix::detail::probeDomainLock(m_domain, error);
}

std::string OmbrixStarter::lastError() const
{
    return m_lastError;
}

bool OmbrixStarter::start(unsigned int seconds)
{
    m_lastError.clear();
    const std::chrono::steady_clock::time_point deadline = deadlineAfter(seconds);
    std::string error;
    const std::string lockFile = ombrix::detail::lockFilePath(m_domain, error);
    if (lockFile.empty()) {
        m_lastError = error;
        return false;
    }
    if (ombrix::detail::isLockHeld(lockFile))
        return true;

    const std::string host = ombrix::detail::findServiceHost(m_domain, error);
    if (host.empty()) {
        m_lastError = error;
        return false;
    }
    if (!ombrix::detail::isExecutableFile(host)) {
        m_lastError = "the service host " + host + " is not an executable file named by an absolute path";
        return false;
    }
    std::vector<std::string> arguments;
    if (!m_domain.empty()) {
        arguments.push_back("--domain");
        arguments.push_back(m_domain);
    }
    int errorOutput = -1;
    if (!ombrix::detail::launchDetached(host, arguments, hostEnvironment(), errorOutput, error)) {
        m_lastError = error;
        return false;
    }

    // The host is up once it holds the lock; it has failed when its
    // standard error ends first, which it does when it exits.
    std::string said;
    bool open = true;
    bool up = false;
    for (;;) {
        if (ombrix::detail::isLockHeld(lockFile)) {
            up = true;
            break;
        }
        if (!open)
            break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        struct pollfd watched = {errorOutput, POLLIN, 0};
        int ready = ::poll(&watched, 1, static_cast<int>(std::min(left, kPollInterval).count()));
        if (ready > 0)
            open = drain(errorOutput, said);
    }
    ::close(errorOutput);
    if (up)
        return true;

    const std::string reason = oneLine(said);
    if (!open)
        m_lastError = reason.empty() ? "the service host " + host + " exited during start-up without saying why"
                                     : reason;
    else
        m_lastError = "the service host " + host + " did not take the lock of its domain within " +
                      std::to_string(seconds) + " s" + (reason.empty() ? std::string() : " (it said: " + reason + ")");
    return false;
}

bool OmbrixStarter::stop(unsigned int seconds)
{
    m_lastError.clear();
    const std::chrono::steady_clock::time_point deadline = deadlineAfter(seconds);
    std::string error;
    const std::string lockFile = ombrix::detail::lockFilePath(m_domain, error);
    if (lockFile.empty()) {
        m_lastError = error;
        return false;
    }

    // Signal only a pid that the file names both before and after the lock
    // was seen held: a stale file must never make us kill a stranger.  A host
    // that has just taken the lock may not have written its pid yet.
    for (;;) {
        if (!ombrix::detail::isLockHeld(lockFile))
            return true;
        const pid_t pid = ombrix::detail::readHolderPid(lockFile);
        if (pid == ::getpid()) {
            m_lastError = "the lock of the domain is held by this process itself";
            return false;
        }
        if (pid > 0 && ombrix::detail::isLockHeld(lockFile) && ombrix::detail::readHolderPid(lockFile) == pid) {
            ::kill(pid, SIGTERM);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            m_lastError = "the lock holder of the domain names no process to stop";
            return false;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    if (waitForLockState(lockFile, false, deadline))
        return true;
    m_lastError = "the service host did not stop within " + std::to_string(seconds) + " s";
    return false;
}
