#ifndef RELAYGATED_DISPATCHER_H
#define RELAYGATED_DISPATCHER_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "ChallengeStore.h"
#include "Logger.h"
#include "ServiceConfig.h"
#include "SessionRegistry.h"

namespace relaygate {
namespace federation {
class FederationLink;
}
namespace service {

// The service's state behind the seven operations: challenges, sessions
// and their routing, counters, and the housekeeping that expires old
// challenges and idle sessions.  Knows nothing of sockets.
class Dispatcher {
public:
    Dispatcher(std::string domain, const ServiceConfig& config, Logger& logger, std::string challengeDirectory);
    ~Dispatcher();   // stops housekeeping, removes challenge files

    Dispatcher(const Dispatcher&) = delete;
    Dispatcher& operator=(const Dispatcher&) = delete;

    bool prepare(std::string& error);
    void startHousekeeping();

    // Wakes held polls, stops housekeeping, removes every challenge file.
    void shutdown();

    const std::string& domain() const { return m_domain; }
    const ServiceConfig& config() const { return m_config; }
    Logger& log() { return m_logger; }
    ChallengeStore& challenges() { return m_challenges; }
    SessionRegistry& sessions() { return m_sessions; }

    // Federation hook: the registry feeds the link and /status shows it.
    // Set before serving; the link must outlive the dispatcher's use of it.
    void attachFederation(federation::FederationLink* link);

    void countFault() { m_faults.fetch_add(1, std::memory_order_relaxed); }
    std::string statusJson() const;

private:
    void housekeepingLoop();

    const std::string m_domain;
    const ServiceConfig m_config;
    Logger& m_logger;
    ChallengeStore m_challenges;
    SessionRegistry m_sessions;
    std::atomic<std::uint64_t> m_faults{0};
    federation::FederationLink* m_federation = nullptr;

    std::mutex m_housekeepingMutex;
    std::condition_variable m_housekeepingWake;
    bool m_stopping = false;
    std::thread m_housekeeping;
};

}  // namespace service
}  // namespace relaygate

#endif
