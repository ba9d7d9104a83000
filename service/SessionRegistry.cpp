/*
 * Keeps client sessions and carries messages between them: begin() hands out a token, the later
 * calls find the session by it, send() puts a message in the queues of the other subscribers of
 * its topic, and poll() takes it out again. One mutex guards the maps, queues and counters, and
 * the methods ending in Locked expect it to be held. Event callbacks, peerGone and publish() run
 * with the lock released, but setInterest() runs under it, so a link must not call back into the
 * registry from there. Sessions are shared pointers, so a held poll keeps its session alive after
 * the maps have let go of it.
 */
#include "SessionRegistry.h"

#include <algorithm>

#include "SecureRandom.h"
#include "federation/FederationLink.h"

namespace relaygate {
namespace service {

namespace {

constexpr std::size_t kTokenBytes = 32;          // 256 bits, 64 hex digits
constexpr std::size_t kTokenKeyLength = 32;      // the first 128 bits select the session
constexpr std::chrono::milliseconds kPeerCheckInterval{1000};

std::string tokenKey(const std::string& token)
{
    return token.substr(0, kTokenKeyLength);
}

// Trailing zeros are stripped: 1000 shrinks to 1 and is logged, 1200 stops at 12 and is not. The
// lower bound of 10 also keeps a count of zero from looping forever.
bool worthLogging(std::uint64_t dropped)
{
    // The first drop of a session, then one line per power of ten.
    while (dropped % 10 == 0 && dropped >= 10)
        dropped /= 10;
    return dropped == 1;
}

}  // namespace

SessionRegistry::SessionRegistry(Limits limits, Events events) : m_limits(limits), m_events(std::move(events)) {}

SessionRegistry::~SessionRegistry() = default;

std::string SessionRegistry::begin()
{
    std::string token;
    std::uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The key must be new to both maps. On a clash emplace() would keep the older session, and
        // the caller would get a token that finds nothing.
        do {
            token = randomHex(kTokenBytes);
        } while (m_sessions.count(tokenKey(token)) != 0 || m_endedTokens.count(tokenKey(token)) != 0);
        auto session = std::make_shared<Session>();
        session->id = id = m_nextId++;
        session->token = token;
        session->lastActive = Clock::now();
        m_sessions.emplace(tokenKey(token), std::move(session));
    }
    // Called after the lock is released, so a slow log holds nobody up; m_events is const and
    // needs no lock to be read.
    if (m_events.begun)
        m_events.begun(id);
    return token;
}

// The map is searched with half of the token, but only the comparison of all 64 digits decides, so
// a matching key alone opens no session.
SessionRegistry::SessionPtr SessionRegistry::findLocked(const std::string& token) const
{
    if (token.size() != kTokenBytes * 2)
        return nullptr;
    auto it = m_sessions.find(tokenKey(token));
    if (it == m_sessions.end() || !constantTimeEqual(it->second->token, token))
        return nullptr;
    return it->second;
}

bool SessionRegistry::wasEndedLocked(const std::string& token) const
{
    if (token.size() != kTokenBytes * 2)
        return false;
    auto it = m_endedTokens.find(tokenKey(token));
    return it != m_endedTokens.end() && constantTimeEqual(it->second, token);
}

// Takes the session out of every topic before the map drops it, because m_topics holds raw
// pointers that would otherwise dangle. The caller must hold its own SessionPtr.
void SessionRegistry::removeLocked(const SessionPtr& session)
{
    for (const std::string& topic : session->topics) {
        auto it = m_topics.find(topic);
        if (it == m_topics.end())
            continue;
        auto& subscribers = it->second;
        subscribers.erase(std::remove(subscribers.begin(), subscribers.end(), session.get()), subscribers.end());
        // A topic stays in m_topics only while it has a subscriber; attachFederation() and
        // snapshot() rely on that.
        if (subscribers.empty()) {
            m_topics.erase(it);
            if (m_federation)   // federation hook: last local subscriber gone
                m_federation->setInterest(topic, false);
        }
    }
    session->topics.clear();
    // Messages still queued are discarded here and count neither as delivered nor as dropped.
    session->queue.clear();
    // Set before the wake-up, so that a held poll finds it and returns Empty instead of waiting
    // on.
    session->ended = true;
    session->wake.notify_all();
    m_sessions.erase(tokenKey(session->token));
}

bool SessionRegistry::end(const std::string& token)
{
    std::uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        SessionPtr session = findLocked(token);
        if (!session)
            return false;
        id = session->id;
        removeLocked(session);
        std::string key = tokenKey(token);
        m_endedTokens[key] = token;
        m_endedOrder.push_back(key);
        // Map and deque stay in step: begin() avoids keys still kept here, so none is queued
        // twice. With a limit of 4096, the 4097th ended session pushes out the oldest token, which
        // from then on counts as unknown.
        while (m_endedOrder.size() > m_limits.endedTokensKept) {
            m_endedTokens.erase(m_endedOrder.front());
            m_endedOrder.pop_front();
        }
    }
    if (m_events.ended)
        m_events.ended(id);
    return true;
}

SessionRegistry::Result SessionRegistry::subscribe(const std::string& token, const std::string& topic)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    SessionPtr session = findLocked(token);
    if (!session)
        return Result::UnknownToken;
    // Any call with a valid token counts as activity, even if its topic is then refused.
    session->lastActive = Clock::now();
    if (topic.empty())
        return Result::EmptyTopic;
    // Subscribing again is Ok and changes nothing. The set thus keeps a session from standing
    // twice in the subscriber list and getting each message twice.
    if (session->topics.insert(topic).second) {
        auto& subscribers = m_topics[topic];
        subscribers.push_back(session.get());
        if (subscribers.size() == 1 && m_federation)   // federation hook: first local subscriber
            m_federation->setInterest(topic, true);
    }
    return Result::Ok;
}

SessionRegistry::Result SessionRegistry::unsubscribe(const std::string& token, const std::string& topic)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    SessionPtr session = findLocked(token);
    // The ended tokens are searched only when no live session matches. A session removed by
    // expireIdle() is not among them and gives UnknownToken.
    if (!session)
        return wasEndedLocked(token) ? Result::EndedToken : Result::UnknownToken;
    session->lastActive = Clock::now();
    if (topic.empty())
        return Result::EmptyTopic;
    // Leaving a topic that was never subscribed is not an error: the call still answers Ok.
    if (session->topics.erase(topic) != 0) {
        auto it = m_topics.find(topic);
        if (it != m_topics.end()) {
            auto& subscribers = it->second;
            subscribers.erase(std::remove(subscribers.begin(), subscribers.end(), session.get()),
                              subscribers.end());
            if (subscribers.empty()) {
                m_topics.erase(it);
                if (m_federation)   // federation hook: last local subscriber gone
                    m_federation->setInterest(topic, false);
            }
        }
    }
    return Result::Ok;
}

SessionRegistry::Result SessionRegistry::send(const std::string& token, RoutedMessage message, bool carriable)
{
    // Built before taking the lock: the routing itself only copies a pointer.
    auto shared = std::make_shared<const RoutedMessage>(std::move(message));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> drops;
    federation::FederationLink* federation = nullptr;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        SessionPtr sender = findLocked(token);
        if (!sender)
            return Result::UnknownToken;
        sender->lastActive = Clock::now();
        if (shared->topic.empty())
            return Result::EmptyTopic;
        if (!carriable)
            return Result::Refused;
        // Counted once accepted, even if the topic has no subscriber and the message reaches no
        // queue.
        ++m_counters.received;
        routeLocked(shared, sender.get(), drops);
        // Copied under the lock but used after it, so a link must outlive the send() calls already
        // under way when it is detached.
        federation = m_federation;
    }
    if (federation)   // federation hook: a routed local message goes to the cluster once
        federation->publish(*shared);
    reportDrops(drops);
    return Result::Ok;
}

void SessionRegistry::routeLocked(const RoutedMessagePtr& message, const Session* sender,
                                  std::vector<std::pair<std::uint64_t, std::uint64_t>>& drops)
{
    auto it = m_topics.find(message->topic);
    if (it == m_topics.end())
        return;
    for (Session* subscriber : it->second) {
        if (subscriber == sender)
            continue;
        // A full queue loses its oldest message, not the new one: with a limit of 3, a queue of a,
        // b, c becomes b, c, d when d arrives. Drops worth a log line are only collected here,
        // since the callback must wait until the lock is released.
        if (subscriber->queue.size() >= m_limits.queueLimit) {
            subscriber->queue.pop_front();
            ++subscriber->dropped;
            ++m_counters.dropped;
            if (worthLogging(subscriber->dropped))
                drops.emplace_back(subscriber->id, subscriber->dropped);
        }
        subscriber->queue.push_back(message);
        // Several polls may wait on one session. All wake, one takes the message, and the others
        // find the queue empty and wait on until their own deadline.
        subscriber->wake.notify_all();
    }
}

void SessionRegistry::reportDrops(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& drops)
{
    if (m_events.dropped) {
        for (const auto& drop : drops)
            m_events.dropped(drop.first, drop.second);
    }
}

void SessionRegistry::attachFederation(federation::FederationLink* link)
{
    // The lock covers both the new pointer and the replay of topics, so no subscription made
    // meanwhile is missed or announced out of order. A null link detaches.
    std::lock_guard<std::mutex> lock(m_mutex);
    m_federation = link;
    if (link) {
        for (const auto& topic : m_topics)
            link->setInterest(topic.first, true);
    }
}

// Only routes to local queues: the message is not published again, which would send it back to the
// cluster, and it does not raise the received counter.
void SessionRegistry::deliverFromCluster(RoutedMessage message)
{
    auto shared = std::make_shared<const RoutedMessage>(std::move(message));
    std::vector<std::pair<std::uint64_t, std::uint64_t>> drops;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        routeLocked(shared, nullptr, drops);
    }
    reportDrops(drops);
}

SessionRegistry::PollResult SessionRegistry::poll(const std::string& token, std::chrono::milliseconds hold,
                                                  RoutedMessagePtr& message,
                                                  const std::function<bool()>& peerGone)
{
    std::unique_lock<std::mutex> lock(m_mutex);
    SessionPtr session = findLocked(token);
    if (!session)
        return PollResult::UnknownToken;
    session->lastActive = Clock::now();
    // Fixed once, so wake-ups that bring no message do not lengthen the hold.
    const Clock::time_point deadline = session->lastActive + hold;
    // Keeps expireIdle() away from the session while the lock is released during the wait.
    ++session->heldPolls;
    PollResult result = PollResult::Empty;
    for (;;) {
        if (session->ended || m_stopping)
            break;
        if (!session->queue.empty()) {
            // A client that left while its poll was held must not take a
            // message with it; one look at its socket is cheap.
            if (peerGone) {
                lock.unlock();
                bool gone = peerGone();
                lock.lock();
                if (gone)
                    break;
                // The queue may have changed while the lock was open: another poll may have taken
                // the last message, or the session may have ended. The loop then starts over.
                if (session->queue.empty() || session->ended || m_stopping)
                    continue;
            }
            message = std::move(session->queue.front());
            session->queue.pop_front();
            ++m_counters.delivered;
            result = PollResult::Message;
            break;
        }
        // Tested after the queue, so a hold of zero still returns a message that is already there.
        Clock::time_point now = Clock::now();
        if (now >= deadline)
            break;
        // With a peer check the wait is cut into slices: a hold of 2500 ms wakes at about 1000,
        // 2000 and 2500 ms. Without one, a single wait runs to the deadline.
        Clock::time_point wakeAt = peerGone ? std::min(deadline, now + kPeerCheckInterval) : deadline;
        // The peer is asked here only after a slice with nothing to hand out; if a message came
        // in, the check at the top of the loop does it.
        if (session->wake.wait_until(lock, wakeAt) == std::cv_status::timeout && peerGone &&
            session->queue.empty() && !session->ended && !m_stopping) {
            lock.unlock();
            bool gone = peerGone();
            lock.lock();
            if (gone)
                break;
        }
    }
    --session->heldPolls;
    // Idle time runs from the end of the poll, not from its start.
    session->lastActive = Clock::now();
    return result;
}

std::size_t SessionRegistry::expireIdle(Clock::time_point now)
{
    std::vector<std::uint64_t> expired;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Collected first, because removeLocked() erases from m_sessions and would invalidate the
        // iterator of a loop over it.
        std::vector<SessionPtr> idle;
        for (const auto& entry : m_sessions) {
            const SessionPtr& session = entry.second;
            // The limit itself counts: with 300 seconds, a session idle for exactly 300 is ended.
            if (session->heldPolls == 0 && now - session->lastActive >= m_limits.idleTimeout)
                idle.push_back(session);
        }
        for (const SessionPtr& session : idle) {
            expired.push_back(session->id);
            removeLocked(session);
        }
    }
    if (m_events.expired) {
        for (std::uint64_t id : expired)
            m_events.expired(id);
    }
    return expired.size();
}

void SessionRegistry::shutdown()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Stays set for good. Sessions and their queues are kept, but poll() no longer hands out
    // messages.
    m_stopping = true;
    for (const auto& entry : m_sessions)
        entry.second->wake.notify_all();
}

RegistrySnapshot SessionRegistry::snapshot() const
{
    RegistrySnapshot snapshot;
    std::lock_guard<std::mutex> lock(m_mutex);
    snapshot.queueDepths.reserve(m_sessions.size());
    std::vector<std::pair<std::uint64_t, std::size_t>> depths;
    for (const auto& entry : m_sessions) {
        depths.emplace_back(entry.second->id, entry.second->queue.size());
        snapshot.heldPolls += static_cast<std::size_t>(entry.second->heldPolls);
    }
    // The map has no order of its own. Sorting by id lists the depths from the oldest session to
    // the newest: ids 3 and 1 with depths 5 and 0 give 0, 5.
    std::sort(depths.begin(), depths.end());
    for (const auto& depth : depths)
        snapshot.queueDepths.push_back(depth.second);
    for (const auto& topic : m_topics)
        snapshot.topics.emplace_back(topic.first, topic.second.size());
    std::sort(snapshot.topics.begin(), snapshot.topics.end());
    snapshot.counters = m_counters;
    return snapshot;
}

std::size_t SessionRegistry::sessionCount() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_sessions.size();
}

}  // namespace service
}  // namespace relaygate
