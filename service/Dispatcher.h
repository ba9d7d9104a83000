#ifndef RELAYGATED_DISPATCHER_H
#define RELAYGATED_DISPATCHER_H

#include <atomic>
#include <chrono>
#include <functional>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include <sys/types.h>

#include "ChallengeStore.h"
#include "LogThrottle.h"
#include "Logger.h"
#include "PeerProcesses.h"
#include "ServiceConfig.h"
#include "SessionRegistry.h"
#include "StatusReport.h"
#include "Waiter.h"

namespace relaygate {
namespace federation {
class FederationLink;
}
namespace service {

// What the connection side reports for /status.
struct ConnectionCounts {
    std::size_t open = 0;
    std::size_t max = 0;
    std::uint64_t refusedOtherUser = 0;
    std::uint64_t refusedBusy = 0;
};

// The service's state behind the seven operations: challenges, sessions
// and their routing, counters, and the housekeeping that expires old
// challenges and idle sessions.  Knows nothing of sockets.
class Dispatcher {
public:
    using Clock = std::chrono::steady_clock;

    Dispatcher(std::string domain, const ServiceConfig& config, Logger& logger, std::string challengeDirectory);
    ~Dispatcher();   // removes challenge files

    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    bool prepare(std::string& error);

    // Expires old challenges and idle sessions, sums up throttled log
    // lines, looks again for the processes of new sessions not found when
    // they began; the waiters of expired sessions go to `wakes`.
    void housekeep(Clock::time_point now, Wakes& wakes);

    // Wakes every parked request; removes every challenge file.
    void shutdown(Wakes& wakes);

    const std::string& domain() const { return m_domain; }
    const ServiceConfig& config() const { return m_config; }
    Logger& log() { return m_logger; }
    LogThrottle& throttledLog() { return m_throttled; }
    ChallengeStore& challenges() { return m_challenges; }
    PeerProcesses& peerProcesses() { return m_peers; }
    SessionRegistry& sessions() { return m_sessions; }

    // The bridge to a cluster, when federation is on: told when a topic
    // gains its first or loses its last subscriber, given every routed local
    // message, and shown in /status.  Set before serving; the link must
    // outlive the dispatcher's use of it.
    void attachFederation(federation::FederationLink* link);
    federation::FederationLink* federation() const { return m_federation.load(std::memory_order_acquire); }

    // Wakes parked requests from any thread: the connections' loop takes
    // them over.  Set by the server.
    void setWaker(std::function<void(Wakes)> waker) { m_waker = std::move(waker); }
    void wake(Wakes wakes);

    // A session whose process was not found when it began (the table of
    // sockets was read too recently): it is looked for again, with every
    // other such session in one pass over /proc, while its client's socket
    // stays open.
    void identifyLater(const std::string& token, uid_t owner, std::uint64_t socket);

    void countFault() { m_faults.fetch_add(1, std::memory_order_relaxed); }
    void countRefusedRequest() { m_refusedRequests.fetch_add(1, std::memory_order_relaxed); }
    std::string statusJson(const ConnectionCounts& connections) const;
    std::string metricsText(const ConnectionCounts& connections) const;

private:
    StatusInfo statusInfo(const ConnectionCounts& connections) const;
    void identifyWaiting(Clock::time_point now);

    const std::string m_domain;
    const ServiceConfig m_config;
    Logger& m_logger;
    LogThrottle m_throttled;
    PeerProcesses m_peers;   // before the challenges, which ask it
    ChallengeStore m_challenges;
    // Before the registry, whose events read it.
    std::atomic<federation::FederationLink*> m_federation{nullptr};
    SessionRegistry m_sessions;
    const Clock::time_point m_started;
    std::function<void(Wakes)> m_waker;
    struct Unidentified {
        std::string token;
        uid_t owner;
        std::uint64_t socket;
        Clock::time_point since;
    };
    std::mutex m_unidentifiedMutex;
    std::vector<Unidentified> m_unidentified;
    std::atomic<std::uint64_t> m_faults{0};
    std::atomic<std::uint64_t> m_refusedRequests{0};
};

}  // namespace service
}  // namespace relaygate

#endif
