#ifndef RELAYGATED_SESSION_REGISTRY_H
#define RELAYGATED_SESSION_REGISTRY_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "ClientProcess.h"
#include "RoutedMessage.h"
#include "TopicTally.h"
#include "Waiter.h"

namespace relaygate {
namespace service {

struct RegistryCounters {
    std::uint64_t received = 0;     // messages accepted by SendMessage
    std::uint64_t delivered = 0;    // messages handed out by GetMessage
    std::uint64_t dropped = 0;      // messages pushed out of a full queue, or too big for it
    std::uint64_t droppedFromCluster = 0;   // those of them taken in from the cluster
    std::uint64_t heldSends = 0;    // sends that waited for room in a listener's queue
    std::uint64_t duplicates = 0;   // sends answered without routing: a MessageId seen before
};

struct SessionSnapshot {
    std::uint64_t id = 0;
    ClientProcess process;             // pid 0: not known
    std::chrono::seconds age{0};
    std::chrono::seconds idle{0};
    std::vector<std::string> topics;   // sorted; the first ones only (SnapshotBounds)
    std::size_t topicCount = 0;        // all of them
    std::size_t queued = 0;
    std::size_t queuedBytes = 0;
    std::size_t heldPolls = 0;
    std::uint64_t dropped = 0;
    std::size_t messageIdBytes = 0;    // what its window of recent MessageIds costs
    bool polling = false;              // a poll is held, or one came within the send hold
};

// One topic's traffic, for the reports.
struct TopicFigures {
    std::string topic;
    std::size_t subscribers = 0;   // now
    TopicCounts counts;
};

// How much of the registry a snapshot copies.
struct SnapshotBounds {
    std::size_t sessions = SIZE_MAX;           // the oldest ones
    std::size_t topicsPerSession = SIZE_MAX;   // the first ones, in order
    std::size_t topics = SIZE_MAX;             // the first ones, in order
    std::size_t busiestTopics = SIZE_MAX;      // the busiest ones, by traffic
};

struct RegistrySnapshot {
    std::size_t sessionCount = 0;
    std::size_t topicCount = 0;                               // topics with a subscriber
    std::size_t queuedMessages = 0;                           // over every queue
    std::vector<std::size_t> queueDepths;                     // one per session copied, oldest session first
    std::size_t heldPolls = 0;                                // polls waiting now, over every session
    std::vector<SessionSnapshot> sessions;                    // oldest first
    std::vector<std::pair<std::string, std::size_t>> topics;  // sorted by topic
    std::vector<TopicFigures> busiestTopics;                  // busiest first; topics with traffic only
    std::size_t queuedBytes = 0;                              // over every queue
    std::size_t messageIdBytes = 0;                           // over every session's window, kept ones included
    std::size_t keptIdWindows = 0;                            // windows of ended sessions, kept for their process
    RegistryCounters counters;
};

// Sessions, their subscriptions and message queues.  Nothing here waits: a
// poll that finds its queue empty, or a send that finds a listening
// recipient's queue full, parks a Waiter and says so, and the caller answers
// later, when the waiter is woken or its time is up.  Every operation takes
// the one registry lock only for its own bookkeeping.
class SessionRegistry {
public:
    using Clock = std::chrono::steady_clock;

    struct Limits {
        std::size_t queueLimit = 10000;                    // messages per session
        std::size_t queueBytes = 64u << 20;                // bytes per session
        std::size_t totalQueueBytes = 512u << 20;          // bytes over every session
        std::chrono::seconds idleTimeout{300};
        std::chrono::milliseconds sendHold{2000};          // also: how recently a listener must have polled
        std::size_t endedTokensKept = 4096;
        std::size_t messageIdsKept = 1024;                 // per session, for repeated sends
        std::size_t messageIdBytesKept = 256u << 10;       // ... and what they may cost, per session
        std::size_t maxMessageIdBytes = 1024;
        std::size_t maxTopicBytes = 4096;
        std::size_t maxTopicsPerSession = 1024;
        // The traffic of topics without a subscriber is kept for this many
        // of the busiest of them, and this many bytes of their names.
        std::size_t countedUnsubscribedTopics = 1024;
        std::size_t countedUnsubscribedNameBytes = 1u << 20;
    };

    // Notable events for the log; never given a token.
    struct Events {
        std::function<void(std::uint64_t session, const ClientProcess& process)> begun;
        std::function<void(std::uint64_t session, const ClientProcess& process)> identified;   // found after it began
        std::function<void(std::uint64_t session, const ClientProcess& process)> ended;
        std::function<void(std::uint64_t session, const ClientProcess& process)> expired;
        std::function<void(std::uint64_t session, const ClientProcess& process, std::uint64_t droppedSoFar)> dropped;
        // The service's interest in a topic starts (first subscriber) or
        // ends (last one gone).  Called under the registry lock, in order;
        // must not block.  What it returns for a start is handed to the
        // subscriber (see subscribe()).
        std::function<std::uint64_t(const std::string& topic, bool interested)> interest;
        // For the debug log; called under the registry lock, must not block.
        std::function<void(std::uint64_t session, const std::string& topic, bool subscribed)> subscription;
        std::function<void(std::uint64_t sender, const RoutedMessage& message, std::size_t recipients)> routed;
    };

    explicit SessionRegistry(Limits limits, Events events = Events());
    ~SessionRegistry();

    SessionRegistry(const SessionRegistry&) = delete;
    SessionRegistry& operator=(const SessionRegistry&) = delete;

    const Limits& limits() const { return m_limits; }

    // A new session of the process (unknown: pid 0); returns its token.
    // A known process takes over the window of MessageIds its ended
    // sessions left, so that a send repeated after a lost session is still
    // seen as a repeat.
    std::string begin(const ClientProcess& process = ClientProcess());

    // Names the process of a session begun without one, found later; it
    // takes over the window its process's ended sessions left, as begin()
    // does.  False when the session is gone or already has one.
    bool identify(const std::string& token, const ClientProcess& process);

    // Ends the session (held polls woken, subscriptions removed) and keeps
    // its token among the recently ended ones.  False for an unknown token.
    // The window of its MessageIds is kept for its process, when known, for
    // the idle time (as for an expired session).
    bool end(const std::string& token, Wakes& wakes);

    enum class Result {
        Ok,
        UnknownToken,
        EndedToken,      // a session ended by end(): only unsubscribe reports it
        EmptyTopic,
        TopicTooLong,
        TooManyTopics,
        MessageIdTooLong,
        Refused,         // a message that cannot be carried unchanged
        Duplicate,       // a send whose MessageId this session sent before: not routed again
        Held             // a send parked until a listener has room
    };

    // `interestTicket`, when given, gets what the interest event returned
    // when this subscription was the topic's first (else 0).
    Result subscribe(const std::string& token, const std::string& topic, std::uint64_t* interestTicket = nullptr);
    Result unsubscribe(const std::string& token, const std::string& topic);

    // Queues the message for every other session subscribed to its topic;
    // `carriable` false refuses it once the token has been checked.  When a
    // recipient that keeps polling has no room and `waiter` is given, the
    // send parks it instead (Held) and routes nothing; without a waiter
    // (the hold is over) the oldest messages of full queues are dropped.
    // Polls woken by the new message are added to `wakes`.
    // `routed`, when given, gets the message as routed (Ok only), for the
    // cluster.
    Result send(const std::string& token, RoutedMessage message, bool carriable, const WaiterPtr& waiter,
                Wakes& wakes, RoutedMessagePtr* routed = nullptr);

    // Queues a message that came from outside the machine for every session
    // subscribed to its topic, with the same limits; never parks.
    void deliverExternal(RoutedMessage message, Wakes& wakes);

    enum class PollResult { Message, Empty, Parked, UnknownToken };
    // The oldest queued message.  With none queued and a waiter given, the
    // waiter is parked until a message comes or the session ends (Parked);
    // without one the answer is Empty.  Taking a message may wake a send
    // that waited for room.
    PollResult poll(const std::string& token, const WaiterPtr& waiter, RoutedMessagePtr& message, Wakes& wakes);

    // Puts a message that could not be handed out back at the head of the
    // session's queue, so a client that left loses nothing.
    void putBack(const std::string& token, RoutedMessagePtr message);

    // A send waited for room (counted once per send).
    void countHeldSend();

    // Forgets a parked waiter (its time is up, or its client left).
    void cancel(const WaiterPtr& waiter);

    // Ends the sessions idle for longer than the limit, and forgets the
    // kept windows of MessageIds whose time is up; returns how many
    // sessions ended.
    std::size_t expireIdle(Clock::time_point now, Wakes& wakes);

    // Wakes every parked request; later polls and sends are answered at once.
    void shutdown(Wakes& wakes);

    // Calls `announce` for every topic with a subscriber, under the lock, so
    // that no change of interest can come between.
    void forEachTopic(const std::function<void(const std::string& topic)>& announce) const;

    RegistrySnapshot snapshot(const SnapshotBounds& bounds = SnapshotBounds()) const;

    // Up to `most` distinct processes of the user that have a session or a
    // kept window: where a new session of that user most likely comes from.
    std::vector<ClientProcess> processesOf(uid_t uid, std::size_t most) const;

    // Sessions open now, and sessions ever begun: together they show a
    // session that began and ended between two looks.
    std::pair<std::size_t, std::uint64_t> sessionActivity() const;

    // What a queued message costs its queue's byte budget.
    static std::size_t footprint(const RoutedMessage& message);

private:
    // Recent MessageIds, oldest first, bounded by count and bytes.
    struct IdWindow {
        std::unordered_set<std::string> ids;
        std::deque<std::string> order;
        std::size_t bytes = 0;
    };
    struct KeptWindow {
        IdWindow window;
        Clock::time_point keptAt;
    };
    struct DropReport {
        std::uint64_t session = 0;
        ClientProcess process;
        std::uint64_t dropped = 0;
    };
    using Drops = std::vector<DropReport>;

    struct Session {
        std::uint64_t id = 0;
        std::string token;
        ClientProcess process;
        std::deque<RoutedMessagePtr> queue;
        std::size_t queuedBytes = 0;
        std::set<std::string> topics;
        Clock::time_point begunAt;
        Clock::time_point lastActive;
        Clock::time_point lastPolled;          // when a poll last came (or the session began)
        std::vector<WaiterPtr> parkedPolls;
        std::deque<WaiterPtr> roomWaiters;     // held sends waiting for this queue
        bool ended = false;
        std::uint64_t dropped = 0;
        IdWindow recent;
    };
    using SessionPtr = std::shared_ptr<Session>;

    // Caller holds m_mutex.
    SessionPtr findLocked(const std::string& token) const;
    bool wasEndedLocked(const std::string& token) const;
    void removeLocked(const SessionPtr& session, WakeReason reason, Wakes& wakes);
    void unsubscribeLocked(Session& session, const std::string& topic);
    bool listeningLocked(const Session& session, Clock::time_point now) const;
    bool hasRoomLocked(const Session& session, std::size_t bytes) const;
    bool sessionHasRoomLocked(const Session& session, std::size_t bytes) const;
    std::size_t stuckBytesLocked(Clock::time_point now) const;
    void makeTotalRoomLocked(std::size_t bytes, Clock::time_point now, Drops& drops);
    TopicCounts& topicCountsLocked(const std::string& topic);
    void countDropLocked(Session& session, const RoutedMessage& message, TopicCounts& topic, Drops& drops);
    void enqueueLocked(Session& session, const RoutedMessagePtr& message, std::size_t bytes, TopicCounts& counts,
                       Wakes& wakes, Drops& drops);
    void busiestTopicsLocked(std::size_t most, std::vector<TopicFigures>& busiest) const;
    void dropOldestLocked(Session& session);
    void rememberIdLocked(IdWindow& window, const std::string& messageId);
    void forgetOldestIdLocked(IdWindow& window);
    void forgetWindowLocked(IdWindow& window);
    // The ids of `newer` join `older` after its own, within the window's
    // bounds; `newer` is left empty.
    void mergeWindowLocked(IdWindow& older, IdWindow& newer);
    bool sentBeforeLocked(const Session& session, const std::string& messageId) const;
    void keepWindowLocked(Session& session, Clock::time_point now);
    void expireKeptWindowsLocked(Clock::time_point now);
    void reportDrops(const Drops& drops) const;

    const Limits m_limits;
    const Events m_events;
    mutable std::mutex m_mutex;
    bool m_stopping = false;
    std::uint64_t m_nextId = 1;
    // Keyed by the token's first half; the whole token is then compared in
    // constant time, so a lookup tells nothing about how close a guess was.
    std::unordered_map<std::string, SessionPtr> m_sessions;
    // A topic's subscribers and its traffic while it has any.
    struct TopicEntry {
        std::vector<Session*> subscribers;
        TopicCounts counts;
    };
    std::unordered_map<std::string, TopicEntry> m_topics;
    // The traffic of topics without a subscriber (bounded).
    TopicTally m_unsubscribedTopics;
    std::unordered_map<std::string, std::string> m_endedTokens;   // key -> token
    std::deque<std::string> m_endedOrder;                         // keys, oldest first
    // Which session a parked waiter waits on, so that it can be forgotten.
    std::unordered_map<Waiter*, std::vector<std::weak_ptr<Session>>> m_parkedOn;
    std::size_t m_queuedBytes = 0;
    std::size_t m_messageIdBytes = 0;
    // The windows of ended sessions by their process, each kept for the
    // idle time; at most endedTokensKept of them.
    std::map<ClientProcess, KeptWindow> m_keptWindows;
    RegistryCounters m_counters;
};

}  // namespace service
}  // namespace relaygate

#endif
