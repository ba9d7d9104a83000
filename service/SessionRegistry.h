#ifndef RELAYGATED_SESSION_REGISTRY_H
#define RELAYGATED_SESSION_REGISTRY_H

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "RoutedMessage.h"

namespace relaygate {
namespace federation {
class FederationLink;
}
namespace service {

struct RegistryCounters {
    std::uint64_t received = 0;    // messages accepted by SendMessage
    std::uint64_t delivered = 0;   // messages handed out by GetMessage
    std::uint64_t dropped = 0;     // messages pushed out of a full queue
};

struct RegistrySnapshot {
    std::vector<std::size_t> queueDepths;                     // one per session
    std::size_t heldPolls = 0;                                // polls waiting now
    std::vector<std::pair<std::string, std::size_t>> topics;  // sorted by topic
    RegistryCounters counters;
};

// Sessions, their subscriptions and message queues.  Every operation takes
// the one registry lock only for its own bookkeeping; a held poll waits on
// its session's condition, releasing the lock.
class SessionRegistry {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t queueLimit = 10000;
        std::chrono::seconds idleTimeout{300};
        std::size_t endedTokensKept = 4096;
    };

    // Notable events for the log; never given a token.
    struct Events {
        std::function<void(std::uint64_t session)> begun;
        std::function<void(std::uint64_t session)> ended;
        std::function<void(std::uint64_t session)> expired;
        std::function<void(std::uint64_t session, std::uint64_t droppedSoFar)> dropped;
    };

    explicit SessionRegistry(Limits limits, Events events = Events());
    ~SessionRegistry();

    SessionRegistry(const SessionRegistry&) = delete;
    SessionRegistry& operator=(const SessionRegistry&) = delete;

    // A new session; returns its token.
    std::string begin();

    // Ends the session (held polls woken, subscriptions removed) and keeps
    // its token among the recently ended ones.  False for an unknown token.
    bool end(const std::string& token);

    enum class Result {
        Ok,
        UnknownToken,
        EndedToken,   // a session ended by end(): only unsubscribe reports it
        EmptyTopic,
        Refused       // a message that cannot be carried unchanged
    };

    Result subscribe(const std::string& token, const std::string& topic);
    Result unsubscribe(const std::string& token, const std::string& topic);

    // Queues the message for every other session subscribed to its topic;
    // `carriable` false refuses it once the token has been checked.
    Result send(const std::string& token, RoutedMessage message, bool carriable = true);

    enum class PollResult { Message, Empty, UnknownToken };
    // The oldest queued message, or waits up to `hold` for one.  Ended
    // sessions and shutdown answer at once with Empty.  `peerGone` is asked
    // now and then while waiting; when it says true the poll gives up
    // without taking a message, so none is lost to a client that left.
    PollResult poll(const std::string& token, std::chrono::milliseconds hold, RoutedMessagePtr& message,
                    const std::function<bool()>& peerGone = {});

    // Ends the sessions idle for longer than the limit; returns how many.
    std::size_t expireIdle(Clock::time_point now);

    // Wakes every held poll and makes every later poll answer at once.
    void shutdown();

    // Federation hooks.  The link is told (under the lock) when a topic
    // gains its first or loses its last subscriber, and gets every message
    // routed by send(); the topics subscribed now are announced at once.
    void attachFederation(federation::FederationLink* link);
    // A message from the cluster: queued for every session subscribed to
    // its topic, with no sender to skip.
    void deliverFromCluster(RoutedMessage message);

    RegistrySnapshot snapshot() const;
    std::size_t sessionCount() const;

private:
    struct Session {
        std::uint64_t id = 0;
        std::string token;
        std::deque<RoutedMessagePtr> queue;
        std::set<std::string> topics;
        Clock::time_point lastActive;
        int heldPolls = 0;
        bool ended = false;
        std::uint64_t dropped = 0;
        std::condition_variable wake;
    };
    using SessionPtr = std::shared_ptr<Session>;

    // Caller holds m_mutex.
    SessionPtr findLocked(const std::string& token) const;
    bool wasEndedLocked(const std::string& token) const;
    void removeLocked(const SessionPtr& session);
    // Queues the message for every subscriber of its topic but `sender`.
    void routeLocked(const RoutedMessagePtr& message, const Session* sender,
                     std::vector<std::pair<std::uint64_t, std::uint64_t>>& drops);
    void reportDrops(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& drops);

    const Limits m_limits;
    const Events m_events;
    mutable std::mutex m_mutex;
    bool m_stopping = false;
    std::uint64_t m_nextId = 1;
    // Keyed by the token's first half; the whole token is then compared in
    // constant time, so a lookup tells nothing about how close a guess was.
    std::unordered_map<std::string, SessionPtr> m_sessions;
    std::unordered_map<std::string, std::vector<Session*>> m_topics;
    std::unordered_map<std::string, std::string> m_endedTokens;   // key -> token
    std::deque<std::string> m_endedOrder;                         // keys, oldest first
    RegistryCounters m_counters;
    federation::FederationLink* m_federation = nullptr;
};

}  // namespace service
}  // namespace relaygate

#endif
