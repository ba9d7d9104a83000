#include "ServiceHostControl.h"

#include <csignal>
#include <fstream>
#include <thread>

#include <ombrix/OmbrixStarter.h>
#include <ombrix/RuntimeDirectory.h>

namespace relaygate {
namespace testing {

namespace {

bool waitUntilFree(const std::string& domain, std::chrono::milliseconds timeout)
{
    OmbrixStarter starter(domain);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (starter.pluginsLoaded()) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

}  // namespace

pid_t serviceHostPid(const std::string& runtimeDir, const std::string& domain)
{
    if (!OmbrixStarter(domain).pluginsLoaded())
        return 0;
    std::ifstream lockFile(runtimeDir + "/" + ombrix::domainFileStem(domain) + ".lock");
    long pid = 0;
    if (!(lockFile >> pid) || pid <= 1)
        return 0;
    return static_cast<pid_t>(pid);
}

bool killServiceHost(const std::string& runtimeDir, const std::string& domain, std::chrono::milliseconds timeout)
{
    const pid_t pid = serviceHostPid(runtimeDir, domain);
    if (pid <= 0)
        return waitUntilFree(domain, timeout);
    ::kill(pid, SIGKILL);
    // The host is gone once it no longer holds the lock: the lock is free,
    // or a new host (which the library may start at once) holds it.  The
    // process table says less: a killed host's main thread can be reported
    // dead while its other threads still hold its files.
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (serviceHostPid(runtimeDir, domain) == pid) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

bool stopServiceHost(const std::string& runtimeDir, const std::string& domain)
{
    OmbrixStarter starter(domain);
    if (!starter.pluginsLoaded())
        return true;
    if (starter.stop(10))
        return true;
    return killServiceHost(runtimeDir, domain);
}

}  // namespace testing
}  // namespace relaygate
