#ifndef RELAYGATE_TESTS_SERVICE_HOST_CONTROL_H
#define RELAYGATE_TESTS_SERVICE_HOST_CONTROL_H

// The test's hand on the service host that the library started for a
// domain: found through the domain's lock file, never by name.

#include <chrono>
#include <string>

#include <sys/types.h>

namespace relaygate {
namespace testing {

// The process id in the domain's lock file while the lock is held, else 0
// (a pid left in the file by a host that is gone is never reported).
pid_t serviceHostPid(const std::string& runtimeDir, const std::string& domain);

// SIGKILL for the host holding the domain's lock, then waits until that
// process is gone (a new host may already hold the lock by then).  True
// when the host is gone, or none ran and the lock is free.
bool killServiceHost(const std::string& runtimeDir, const std::string& domain,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Stops the domain's host through the starter, and kills it when it does not
// stop.  True when no host runs afterwards.
bool stopServiceHost(const std::string& runtimeDir, const std::string& domain);

}  // namespace testing
}  // namespace relaygate

#endif
