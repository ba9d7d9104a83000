#ifndef RELAYGATE_TESTS_E2E_SERVICE_STATUS_H
#define RELAYGATE_TESTS_E2E_SERVICE_STATUS_H

// What relaygated reports on GET /status, fetched with a plain socket so the
// tests see the service's own view of sessions and subscriptions.

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace relaygate {
namespace testing {

struct ServiceStatus {
    bool reachable = false;          // a 200 answer with the expected JSON
    std::string error;               // why not, when not
    long sessions = -1;              // sessions.count
    std::map<std::string, long> subscribers;  // topic -> subscriber sessions
    long received = -1;              // counters.received
    long duplicates = -1;            // counters.duplicates
    std::vector<long> sessionPids;   // sessions.list[].pid, 0 where the service could not tell

    long subscribersOf(const std::string& topic) const;

    static ServiceStatus fetch(unsigned short port);
};

// Fetches the status until `accept` holds for it or the time runs out; the
// last status read either way.
ServiceStatus waitForStatus(unsigned short port, const std::function<bool(const ServiceStatus&)>& accept,
                            std::chrono::milliseconds timeout);

}  // namespace testing
}  // namespace relaygate

#endif
