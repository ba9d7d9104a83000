#include "Dispatcher.h"

#include <unistd.h>

#include "StatusReport.h"
#include "federation/FederationLink.h"

namespace relaygate {
namespace service {

namespace {

constexpr std::size_t kMaxOutstandingChallenges = 1024;
constexpr std::chrono::milliseconds kHousekeepingInterval{250};

SessionRegistry::Limits limitsOf(const ServiceConfig& config)
{
    SessionRegistry::Limits limits;
    limits.queueLimit = config.queueLimit;
    limits.idleTimeout = std::chrono::seconds(config.sessionIdleSeconds);
    return limits;
}

SessionRegistry::Events eventsFor(Logger& logger)
{
    SessionRegistry::Events events;
    events.begun = [&logger](std::uint64_t id) { logger.info("session " + std::to_string(id) + " begun"); };
    events.ended = [&logger](std::uint64_t id) { logger.info("session " + std::to_string(id) + " ended"); };
    events.expired = [&logger](std::uint64_t id) {
        logger.info("session " + std::to_string(id) + " expired after being idle");
    };
    events.dropped = [&logger](std::uint64_t id, std::uint64_t dropped) {
        logger.warning("queue of session " + std::to_string(id) + " is full: " + std::to_string(dropped) +
                       " oldest message(s) dropped so far");
    };
    return events;
}

}  // namespace

Dispatcher::Dispatcher(std::string domain, const ServiceConfig& config, Logger& logger,
                       std::string challengeDirectory)
    : m_domain(std::move(domain)),
      m_config(config),
      m_logger(logger),
      m_challenges(std::move(challengeDirectory), std::chrono::seconds(config.challengeSeconds),
                   kMaxOutstandingChallenges),
      m_sessions(limitsOf(config), eventsFor(logger))
{
}

Dispatcher::~Dispatcher()
{
    shutdown();
}

bool Dispatcher::prepare(std::string& error)
{
    return m_challenges.prepare(error);
}

void Dispatcher::startHousekeeping()
{
    m_housekeeping = std::thread([this] { housekeepingLoop(); });
}

void Dispatcher::housekeepingLoop()
{
    std::unique_lock<std::mutex> lock(m_housekeepingMutex);
    while (!m_stopping) {
        m_housekeepingWake.wait_for(lock, kHousekeepingInterval);
        if (m_stopping)
            break;
        lock.unlock();
        auto now = std::chrono::steady_clock::now();
        std::size_t challenges = m_challenges.expire(now);
        if (challenges != 0)
            m_logger.debug(std::to_string(challenges) + " unanswered challenge(s) expired");
        m_sessions.expireIdle(now);
        lock.lock();
    }
}

void Dispatcher::shutdown()
{
    m_sessions.shutdown();
    {
        std::lock_guard<std::mutex> lock(m_housekeepingMutex);
        m_stopping = true;
    }
    m_housekeepingWake.notify_all();
    if (m_housekeeping.joinable())
        m_housekeeping.join();
    m_challenges.removeAll();
}

void Dispatcher::attachFederation(federation::FederationLink* link)
{
    m_federation = link;
    m_sessions.attachFederation(link);
}

std::string Dispatcher::statusJson() const
{
    StatusInfo info;
    info.domain = m_domain;
    info.port = m_config.listeningPort;
    info.pid = static_cast<long>(::getpid());
    info.registry = m_sessions.snapshot();
    info.faults = m_faults.load(std::memory_order_relaxed);
    if (m_federation)
        info.federation = m_federation->status();
    return relaygate::service::statusJson(info);
}

}  // namespace service
}  // namespace relaygate
