#include "Dispatcher.h"

#include <algorithm>
#include <cstdlib>

#include <unistd.h>

#include "StatusReport.h"
#include "federation/FederationLink.h"

namespace relaygate {
namespace service {

namespace {

// A client needs one challenge to sign in; a few more cover retries, and a
// process with many components signs each of them in.
ChallengeStore::Caps challengeCaps()
{
    ChallengeStore::Caps caps;
    caps.outstanding = 1024;
    caps.perConnection = 8;
    caps.perProcess = 64;
    return caps;
}
constexpr std::chrono::seconds kLogWindow{10};

SessionRegistry::Limits limitsOf(const ServiceConfig& config)
{
    SessionRegistry::Limits limits;
    limits.queueLimit = config.queueLimit;
    limits.queueBytes = config.queueBytes;
    limits.totalQueueBytes = config.totalQueueBytes;
    limits.idleTimeout = std::chrono::seconds(config.sessionIdleSeconds);
    limits.sendHold = std::chrono::milliseconds(config.sendHoldMillis);
    limits.maxTopicBytes = config.maxTopicBytes;
    limits.maxTopicsPerSession = config.maxTopicsPerSession;
    limits.maxMessageIdBytes = config.maxMessageIdBytes;
    // Room for a few of the longest ids, however long they may be.
    limits.messageIdBytesKept =
        std::max<std::size_t>(limits.messageIdBytesKept, 16 * (2 * std::size_t(config.maxMessageIdBytes) + 96));
    return limits;
}

// Topics in log lines are cut short: they are the client's bytes.
std::string loggedTopic(const std::string& topic)
{
    constexpr std::size_t kLoggedTopicBytes = 128;
    return "\"" + (topic.size() <= kLoggedTopicBytes ? topic : topic.substr(0, kLoggedTopicBytes) + "...") + "\"";
}

// "pid 4100, program \"relaygate\"", or "pid unknown".  The name is the
// client's choice: quotes and backslashes are escaped here, control bytes
// by the log itself.
std::string loggedProcess(const ClientProcess& process)
{
    if (!process.known())
        return "pid unknown";
    std::string program;
    for (char c : process.program) {
        if (c == '"' || c == '\\')
            program += '\\';
        program += c;
    }
    return "pid " + std::to_string(process.pid) + ", program \"" + program + "\"";
}

// New sessions whose process is looked for again, and for how long.
constexpr std::size_t kUnidentifiedKept = 4096;
constexpr auto kIdentifyFor = std::chrono::seconds(5);

SessionRegistry::Events eventsFor(Logger& logger, const std::atomic<federation::FederationLink*>& federation)
{
    SessionRegistry::Events events;
    // The cluster follows the local subscriptions: a topic is subscribed
    // there while a local session has it.
    events.interest = [&federation](const std::string& topic, bool interested) -> std::uint64_t {
        if (federation::FederationLink* link = federation.load(std::memory_order_acquire))
            return link->setInterest(topic, interested);
        return 0;
    };
    events.begun = [&logger](std::uint64_t id, const ClientProcess& process) {
        logger.info("session " + std::to_string(id) + " begun (" + loggedProcess(process) + ")");
    };
    events.identified = [&logger](std::uint64_t id, const ClientProcess& process) {
        logger.info("session " + std::to_string(id) + " comes from " + loggedProcess(process));
    };
    events.ended = [&logger](std::uint64_t id, const ClientProcess& process) {
        logger.info("session " + std::to_string(id) + " ended (" + loggedProcess(process) + ")");
    };
    events.expired = [&logger](std::uint64_t id, const ClientProcess& process) {
        logger.info("session " + std::to_string(id) + " expired after being idle (" + loggedProcess(process) + ")");
    };
    events.dropped = [&logger](std::uint64_t id, const ClientProcess& process, std::uint64_t dropped) {
        logger.warning("queue of session " + std::to_string(id) + " (" + loggedProcess(process) +
                       ") is full: " + std::to_string(dropped) + " oldest message(s) dropped so far");
    };
    // The level can change on SIGHUP: below debug these cost a call and
    // a load, and build no line.
    events.subscription = [&logger](std::uint64_t id, const std::string& topic, bool subscribed) {
        if (!logger.enabled(LogLevel::Debug))
            return;
        logger.debug("session " + std::to_string(id) + (subscribed ? " subscribed " : " unsubscribed ") +
                     loggedTopic(topic));
    };
    events.routed = [&logger](std::uint64_t sender, const RoutedMessage& message, std::size_t recipients) {
        if (!logger.enabled(LogLevel::Debug))
            return;
        // What and where, never what it says: no payload, no token.
        logger.debug("session " + std::to_string(sender) + " sent " + loggedTopic(message.topic) + " type \"" +
                     message.type.substr(0, 64) + "\", " + std::to_string(message.payloadXml.size()) +
                     " payload bytes, to " + std::to_string(recipients) + " session(s)");
    };
    return events;
}

long startedBy()
{
    // Set by the starter that launched this host; shown so that an operator
    // can tell which client brought the service up.
    const char* value = std::getenv("RELAYGATE_STARTED_BY");
    if (value == nullptr)
        return 0;
    char* end = nullptr;
    long pid = std::strtol(value, &end, 10);
    return end != value && *end == '\0' && pid > 0 ? pid : 0;
}

}  // namespace

Dispatcher::Dispatcher(std::string domain, const ServiceConfig& config, Logger& logger,
                       std::string challengeDirectory)
    : m_domain(std::move(domain)),
      m_config(config),
      m_logger(logger),
      m_throttled(logger, kLogWindow),
      m_peers(std::chrono::milliseconds(config.processRereadMillis)),
      m_challenges(std::move(challengeDirectory), std::chrono::seconds(config.challengeSeconds), challengeCaps(),
                   [this](std::uint64_t socket) { return m_peers.knownProcessOf(socket); }),
      m_sessions(limitsOf(config), eventsFor(logger, m_federation)),
      m_started(Clock::now())
{
}

Dispatcher::~Dispatcher()
{
    m_challenges.removeAll();
}

bool Dispatcher::prepare(std::string& error)
{
    return m_challenges.prepare(error);
}

void Dispatcher::housekeep(Clock::time_point now, Wakes& wakes)
{
    std::size_t challenges = m_challenges.expire(now);
    if (challenges != 0)
        m_logger.debug(std::to_string(challenges) + " unanswered challenge(s) expired");
    m_sessions.expireIdle(now, wakes);
    identifyWaiting(now);
    m_throttled.flush(now);
}

void Dispatcher::identifyLater(const std::string& token, uid_t owner, std::uint64_t socket)
{
    std::lock_guard<std::mutex> lock(m_unidentifiedMutex);
    if (m_unidentified.size() >= kUnidentifiedKept)
        m_unidentified.erase(m_unidentified.begin());
    m_unidentified.push_back(Unidentified{token, owner, socket, Clock::now()});
}

void Dispatcher::identifyWaiting(Clock::time_point now)
{
    std::vector<Unidentified> waiting;
    {
        std::lock_guard<std::mutex> lock(m_unidentifiedMutex);
        waiting.swap(m_unidentified);
    }
    if (waiting.empty())
        return;
    std::vector<Unidentified> still;
    for (Unidentified& session : waiting) {
        // The first may read the table again; the others find it read.
        const ClientProcess process = m_peers.clientProcess(session.owner, session.socket, now);
        if (process.known())
            m_sessions.identify(session.token, process);
        else if (now - session.since < kIdentifyFor)
            still.push_back(std::move(session));
    }
    if (still.empty())
        return;
    std::lock_guard<std::mutex> lock(m_unidentifiedMutex);
    for (Unidentified& session : still) {
        if (m_unidentified.size() >= kUnidentifiedKept)
            break;
        m_unidentified.push_back(std::move(session));
    }
}

void Dispatcher::attachFederation(federation::FederationLink* link)
{
    m_federation.store(link, std::memory_order_release);
    if (link)
        m_sessions.forEachTopic([link](const std::string& topic) { link->setInterest(topic, true); });
}

void Dispatcher::wake(Wakes wakes)
{
    if (!wakes.empty() && m_waker)
        m_waker(std::move(wakes));
}

void Dispatcher::shutdown(Wakes& wakes)
{
    m_sessions.shutdown(wakes);
    m_challenges.removeAll();
}

StatusInfo Dispatcher::statusInfo(const ConnectionCounts& connections) const
{
    StatusInfo info;
    info.domain = m_domain;
    info.version = RELAYGATED_VERSION;
    info.port = m_config.listeningPort;
    info.pid = static_cast<long>(::getpid());
    info.startedBy = startedBy();
    info.uptime = std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - m_started);
    info.config = m_config;
    info.connectionsOpen = connections.open;
    info.connectionsMax = connections.max;
    info.refusedOtherUser = connections.refusedOtherUser;
    info.refusedBusy = connections.refusedBusy;
    info.registry = m_sessions.snapshot(reportedBounds());
    info.faults = m_faults.load(std::memory_order_relaxed);
    info.refusedRequests = m_refusedRequests.load(std::memory_order_relaxed);
    if (federation::FederationLink* link = federation()) {
        info.federation = link->status();
        info.federation->droppedInQueue = info.registry.counters.droppedFromCluster;
    }
    info.process = readProcessFigures();
    return info;
}

std::string Dispatcher::statusJson(const ConnectionCounts& connections) const
{
    return relaygate::service::statusJson(statusInfo(connections));
}

std::string Dispatcher::metricsText(const ConnectionCounts& connections) const
{
    return relaygate::service::metricsText(statusInfo(connections));
}

}  // namespace service
}  // namespace relaygate
