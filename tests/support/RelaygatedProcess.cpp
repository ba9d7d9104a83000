/*
 * Runs relaygated as a child process, with m_pid as the record of whether there is still a child
 * to signal and reap. The constructor spawns it, then polls for the domain's lock and for an early
 * exit in one loop; terminate() and the destructor send SIGTERM and fall back on kill9() when the
 * wait runs out. Each path that reaps the child sets m_pid to -1, so later calls do not signal a
 * pid the system may have given to another process.
 */
#include "RelaygatedProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

#include <sys/wait.h>
#include <unistd.h>

#include <ombrix/OmbrixStarter.h>

#include "ParentBoundSpawn.h"


namespace relaygate {
namespace testing {

namespace {

constexpr int kStartTimeoutMs = 15000;
constexpr int kStopTimeoutMs = 10000;
constexpr auto kPollInterval = std::chrono::milliseconds(10);

std::string describeStatus(int status)
{
    if (WIFEXITED(status))
        return "exited with status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status))
        return "was killed by signal " + std::to_string(WTERMSIG(status));
    return "ended with wait status " + std::to_string(status);
}

}  // namespace

std::string RelaygatedProcess::path()
{
    return RELAYGATED_PATH;
}

RelaygatedProcess::RelaygatedProcess(const std::string& domain, std::vector<std::string> extraArgs)
    : m_domain(domain), m_pid(-1)
{
    std::vector<std::string> args = {path(), "--foreground", "--domain", domain};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    std::vector<char*> argv;
    // argv points into the strings of `args`, which must therefore stay unchanged until the spawn.
    for (std::string& arg : args)
        argv.push_back(&arg[0]);
    argv.push_back(nullptr);

    // A service outlives no test or benchmark that started it, however that
    // one ends (a crash included): it is killed when its parent goes.  The
    // test's own sockets and files must not live on in the service.
    const pid_t pid = spawnBoundToParent(argv.data());
    if (pid < 0)
        throw std::runtime_error("cannot start " + path() + ": " + std::strerror(errno));
    m_pid = pid;

    OmbrixStarter starter(domain);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
    while (!starter.pluginsLoaded()) {
        int status = 0;
        // Looking for an exit in each round reports a child that fails at once with its status,
        // without waiting out the 15 s.
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            throw std::runtime_error("relaygated for domain \"" + domain + "\" " + describeStatus(status) +
                                     " before it took its lock");
        }
        if (std::chrono::steady_clock::now() > deadline) {
            // No destructor runs for a constructor that throws, so the child is killed and reaped
            // here.
            kill9();
            throw std::runtime_error("relaygated for domain \"" + domain + "\" did not take its lock in time");
        }
        std::this_thread::sleep_for(kPollInterval);
    }
}

RelaygatedProcess::~RelaygatedProcess()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    if (!waitForExit(kStopTimeoutMs, status))
        kill9();
}

bool RelaygatedProcess::waitForExit(int timeoutMs, int& status)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        // ECHILD means there is no such child left to wait for; it counts as an exit, with -1 for
        // the status that can no longer be read.
        if (done == m_pid || (done < 0 && errno == ECHILD)) {
            if (done < 0)
                status = -1;
            m_pid = -1;
            return true;
        }
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
}

void RelaygatedProcess::kill9()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    // No time limit is needed, since SIGKILL cannot be caught or ignored.
    while (::waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
    }
    m_pid = -1;
}

int RelaygatedProcess::terminate()
{
    if (m_pid <= 0)
        return -1;
    ::kill(m_pid, SIGTERM);
    int status = 0;
    if (!waitForExit(kStopTimeoutMs, status)) {
        kill9();
        throw std::runtime_error("relaygated did not stop within 10 s of SIGTERM");
    }
    return status;
}

}  // namespace testing
}  // namespace relaygate
