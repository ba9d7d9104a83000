#include <ombrix/OmbrixStarter.h>

#include <chrono>
#include <csignal>
#include <thread>
#include <vector>

#include <unistd.h>

#include "DetachedLaunch.h"
#include "ExecutableLookup.h"
#include "LockFile.h"

namespace {

const std::chrono::milliseconds kPollInterval(50);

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

}  // namespace

OmbrixStarter::OmbrixStarter(const std::string& domain) : m_domain(domain) {}

OmbrixStarter::~OmbrixStarter() = default;

bool OmbrixStarter::pluginsLoaded()
{
    std::string error;
    const std::string lockFile = ombrix::detail::lockFilePath(m_domain, error);
    return !lockFile.empty() && ombrix::detail::isLockHeld(lockFile);
}

bool OmbrixStarter::start(unsigned int seconds)
{
    const std::chrono::steady_clock::time_point deadline = deadlineAfter(seconds);
    std::string error;
    const std::string lockFile = ombrix::detail::lockFilePath(m_domain, error);
    if (lockFile.empty())
        return false;
    if (ombrix::detail::isLockHeld(lockFile))
        return true;

    const std::string host = ombrix::detail::findServiceHost(m_domain);
    if (!ombrix::detail::isExecutableFile(host))
        return false;
    std::vector<std::string> arguments;
    if (!m_domain.empty()) {
        arguments.push_back("--domain");
        arguments.push_back(m_domain);
    }
    if (!ombrix::detail::launchDetached(host, arguments))
        return false;
    return waitForLockState(lockFile, true, deadline);
}

bool OmbrixStarter::stop(unsigned int seconds)
{
    const std::chrono::steady_clock::time_point deadline = deadlineAfter(seconds);
    std::string error;
    const std::string lockFile = ombrix::detail::lockFilePath(m_domain, error);
    if (lockFile.empty())
        return false;

    // Signal only a pid that the file names both before and after the lock
    // was seen held: a stale file must never make us kill a stranger.  A host
    // that has just taken the lock may not have written its pid yet.
    for (;;) {
        if (!ombrix::detail::isLockHeld(lockFile))
            return true;
        const pid_t pid = ombrix::detail::readHolderPid(lockFile);
        if (pid == ::getpid())
            return false;
        if (pid > 0 && ombrix::detail::isLockHeld(lockFile) && ombrix::detail::readHolderPid(lockFile) == pid) {
            ::kill(pid, SIGTERM);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return waitForLockState(lockFile, false, deadline);
}
