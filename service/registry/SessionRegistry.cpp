/*
 * Routes messages between client sessions: a send puts one shared record into the queue of every
 * other subscriber of its topic, and a poll takes the oldest out. A poll with nothing to take, or
 * a send whose listeners lack room, is parked with its waiter until another call frees it. State
 * is guarded by one mutex, which the methods ending in Locked expect to be held. Waiters to be
 * woken are handed back in `wakes` rather than woken here. The subscription, interest and routed
 * handlers run under the mutex and must not call back into the registry.
 */
#include "SessionRegistry.h"

#include <algorithm>

#include "SecureRandom.h"

namespace relaygate {
namespace service {

namespace {

constexpr std::size_t kTokenBytes = 32;          // 256 bits, 64 hex digits
constexpr std::size_t kTokenKeyLength = 32;      // the first 128 bits select the session
// What a queued message costs besides its strings: the shared record and
// the queue's slot.
constexpr std::size_t kMessageOverhead = sizeof(RoutedMessage) + 64;

// What remembering one MessageId costs: the set's copy and node, the
// order's copy.
std::size_t idFootprint(const std::string& messageId)
{
    // With a 32-byte std::string, an id of 36 characters costs 72 + 64 + 32 = 168 bytes.
    return 2 * messageId.size() + 2 * sizeof(std::string) + 32;
}

// Only half of a token serves as map key, because a map lookup does not take constant time. The
// callers then compare the whole token with constantTimeEqual, so the other half is never given
// away by timing.
std::string tokenKey(const std::string& token)
{
    return token.substr(0, kTokenKeyLength);
}

bool worthLogging(std::uint64_t dropped)
{
    // The first drop of a session, then one line per power of ten.
    while (dropped % 10 == 0 && dropped >= 10)
        dropped /= 10;
    // 1000 is reduced to 1 and logged; 200 stops at 2 and is not; 0 is not either.
    return dropped == 1;
}

// Compares addresses only, keeps the order of the remaining waiters and does nothing when the
// waiter is absent.
template <class Container>
void eraseWaiter(Container& waiters, const Waiter* waiter)
{
    waiters.erase(std::remove_if(waiters.begin(), waiters.end(),
                                 [waiter](const WaiterPtr& parked) { return parked.get() == waiter; }),
                  waiters.end());
}

}  // namespace

SessionRegistry::SessionRegistry(Limits limits, Events events)
    : m_limits(limits),
      m_events(std::move(events)),
      m_unsubscribedTopics(limits.countedUnsubscribedTopics, limits.countedUnsubscribedNameBytes)
{
}

SessionRegistry::~SessionRegistry() = default;

// Reads only fields that stay fixed once a message is shared, so the amount added when it is
// queued equals the amount subtracted when it leaves. Each queue is charged the full amount,
// although the record exists once.
std::size_t SessionRegistry::footprint(const RoutedMessage& message)
{
    return kMessageOverhead + message.topic.size() + message.replyTopic.size() + message.type.size() +
           message.sessionId.size() + message.messageId.size() + message.payloadXml.size();
}

std::string SessionRegistry::begin(const ClientProcess& process)
{
    std::string token;
    std::uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // The key, not just the token, must be new: a live session with the same key would make
        // the emplace below fail, and an ended one would make the two indistinguishable in
        // m_endedTokens.
        do {
            token = randomHex(kTokenBytes);
        } while (m_sessions.count(tokenKey(token)) != 0 || m_endedTokens.count(tokenKey(token)) != 0);
        auto session = std::make_shared<Session>();
        session->id = id = m_nextId++;
        session->token = token;
        // A new session is about to poll: its first poll counts from here.
        session->begunAt = session->lastActive = session->lastPolled = Clock::now();
        session->process = process;
        if (process.known()) {
            auto kept = m_keptWindows.find(process);
            if (kept != m_keptWindows.end()) {
                // The ids change owner without being counted again: m_messageIdBytes already
                // includes them from the earlier session.
                session->recent = std::move(kept->second.window);
                m_keptWindows.erase(kept);
            }
        }
        m_sessions.emplace(tokenKey(token), std::move(session));
    }
    // Called after the lock is released, with the id copied out, since another thread may end the
    // session meanwhile.
    if (m_events.begun)
        m_events.begun(id, process);
    return token;
}

// Names the process of a session that began without one. This works once per session: a known
// process is never replaced, and an unknown one is not accepted.
bool SessionRegistry::identify(const std::string& token, const ClientProcess& process)
{
    std::uint64_t id = 0;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        SessionPtr session = findLocked(token);
        if (!session || session->process.known() || !process.known())
            return false;
        id = session->id;
        session->process = process;
        auto kept = m_keptWindows.find(process);
        if (kept != m_keptWindows.end()) {
            // Older than what the session sent since it began, but within
            // the same bounds.
            IdWindow own = std::move(session->recent);
            session->recent = std::move(kept->second.window);
            m_keptWindows.erase(kept);
            // The kept ids go first and the session's own are replayed after them, so that the
            // older ones fall out first when the bounds are reached.
            mergeWindowLocked(session->recent, own);
        }
    }
    if (m_events.identified)
        m_events.identified(id, process);
    return true;
}

SessionRegistry::SessionPtr SessionRegistry::findLocked(const std::string& token) const
{
    // The length is checked first because tokenKey would give the same key for a token that is cut
    // short or has extra characters.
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

// Takes the session off the topic's list but leaves session.topics alone: the callers update that
// set themselves, and removeLocked is iterating over it while calling here.
void SessionRegistry::unsubscribeLocked(Session& session, const std::string& topic)
{
    auto it = m_topics.find(topic);
    if (it == m_topics.end())
        return;
    auto& subscribers = it->second.subscribers;
    subscribers.erase(std::remove(subscribers.begin(), subscribers.end(), &session), subscribers.end());
    if (subscribers.empty()) {
        // The counts outlive the last subscriber: they are handed over before the entry is erased,
        // and subscribe takes them back when the topic gets a subscriber again.
        m_unsubscribedTopics.add(topic, it->second.counts);
        m_topics.erase(it);
        if (m_events.interest)
            m_events.interest(topic, false);
    }
}

// Undoes every link to the session before dropping it from m_sessions. Topics hold plain pointers
// to sessions, so one left behind would dangle. keepWindowLocked must run earlier if the ids are
// to survive, because they are forgotten here.
void SessionRegistry::removeLocked(const SessionPtr& session, WakeReason reason, Wakes& wakes)
{
    for (const std::string& topic : session->topics)
        unsubscribeLocked(*session, topic);
    session->topics.clear();
    m_queuedBytes -= session->queuedBytes;
    session->queuedBytes = 0;
    session->queue.clear();
    forgetWindowLocked(session->recent);
    session->ended = true;
    for (WaiterPtr& waiter : session->parkedPolls) {
        // Erased before the move, which leaves the waiter empty and its address gone.
        m_parkedOn.erase(waiter.get());
        wakes.emplace_back(std::move(waiter), reason);
    }
    session->parkedPolls.clear();
    // Sends held for this queue go on without it.
    std::deque<WaiterPtr> held = std::move(session->roomWaiters);
    // The list was moved out first because a held send names this session among those it is parked
    // on; the eraseWaiter below would otherwise change the list being walked.
    session->roomWaiters.clear();
    for (WaiterPtr& waiter : held) {
        auto parked = m_parkedOn.find(waiter.get());
        if (parked == m_parkedOn.end())
            continue;   // already woken through another queue
        for (const auto& weak : parked->second) {
            if (SessionPtr other = weak.lock())
                eraseWaiter(other->roomWaiters, waiter.get());
        }
        m_parkedOn.erase(parked);
        // The held send belongs to another session, so it is woken with Ready, not with the reason
        // this session ended.
        wakes.emplace_back(waiter, reason == WakeReason::Shutdown ? reason : WakeReason::Ready);
    }
    m_sessions.erase(tokenKey(session->token));
}

bool SessionRegistry::end(const std::string& token, Wakes& wakes)
{
    std::uint64_t id = 0;
    ClientProcess process;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        SessionPtr session = findLocked(token);
        if (!session)
            return false;
        id = session->id;
        process = session->process;
        // Must come before removeLocked, which forgets whatever ids are still in the session.
        keepWindowLocked(*session, Clock::now());
        removeLocked(session, WakeReason::SessionEnded, wakes);
        std::string key = tokenKey(token);
        m_endedTokens[key] = token;
        m_endedOrder.push_back(key);
        // Oldest first. A key stands in m_endedOrder only once, because begin never gives out a
        // token whose key is still in m_endedTokens. With endedTokensKept at 0 the entry just
        // added is removed at once.
        while (m_endedOrder.size() > m_limits.endedTokensKept) {
            m_endedTokens.erase(m_endedOrder.front());
            m_endedOrder.pop_front();
        }
    }
    if (m_events.ended)
        m_events.ended(id, process);
    return true;
}

// Returns Ok for a topic the session already has, without events and with the ticket left at 0.
// The ticket is set only when this is the topic's first subscriber and an interest handler exists.
// The session counts as active even when the topic is refused.
SessionRegistry::Result SessionRegistry::subscribe(const std::string& token, const std::string& topic,
                                                   std::uint64_t* interestTicket)
{
    if (interestTicket != nullptr)
        *interestTicket = 0;
    std::lock_guard<std::mutex> lock(m_mutex);
    SessionPtr session = findLocked(token);
    if (!session)
        return Result::UnknownToken;
    session->lastActive = Clock::now();
    if (topic.empty())
        return Result::EmptyTopic;
    if (topic.size() > m_limits.maxTopicBytes)
        return Result::TopicTooLong;
    if (session->topics.count(topic) != 0)
        return Result::Ok;
    if (session->topics.size() >= m_limits.maxTopicsPerSession)
        return Result::TooManyTopics;
    session->topics.insert(topic);
    if (m_events.subscription)
        m_events.subscription(session->id, topic, true);
    // Creates the entry if needed, and a subscriber is added right away: an entry in m_topics has
    // at least one, as unsubscribeLocked removes it with the last.
    auto& entry = m_topics[topic];
    entry.subscribers.push_back(session.get());
    if (entry.subscribers.size() == 1) {
        entry.counts = m_unsubscribedTopics.take(topic);
        if (m_events.interest) {
            const std::uint64_t ticket = m_events.interest(topic, true);
            if (interestTicket != nullptr)
                *interestTicket = ticket;
        }
    }
    return Result::Ok;
}

// Unlike the other calls, this one tells a token that was ended from one never known, as long as
// m_endedTokens still holds it. Leaving a topic the session does not have is Ok and raises no
// event.
SessionRegistry::Result SessionRegistry::unsubscribe(const std::string& token, const std::string& topic)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    SessionPtr session = findLocked(token);
    if (!session)
        return wasEndedLocked(token) ? Result::EndedToken : Result::UnknownToken;
    session->lastActive = Clock::now();
    if (topic.empty())
        return Result::EmptyTopic;
    if (topic.size() > m_limits.maxTopicBytes)
        return Result::TopicTooLong;
    if (session->topics.erase(topic) != 0) {
        unsubscribeLocked(*session, topic);
        if (m_events.subscription)
            m_events.subscription(session->id, topic, false);
    }
    return Result::Ok;
}

bool SessionRegistry::listeningLocked(const Session& session, Clock::time_point now) const
{
    // A client that polls keeps a poll parked or is between two polls; one
    // that has not polled for the length of a hold has stopped or gone.
    return !session.parkedPolls.empty() || now - session.lastPolled < m_limits.sendHold;
}

bool SessionRegistry::sessionHasRoomLocked(const Session& session, std::size_t bytes) const
{
    // The count must be below its limit because the message adds one, while the bytes may reach
    // theirs exactly: with a queueLimit of 3, a queue of 2 has room and a queue of 3 has none.
    return session.queue.size() < m_limits.queueLimit && session.queuedBytes + bytes <= m_limits.queueBytes;
}

bool SessionRegistry::hasRoomLocked(const Session& session, std::size_t bytes) const
{
    return sessionHasRoomLocked(session, bytes) && m_queuedBytes + bytes <= m_limits.totalQueueBytes;
}

// The bytes that makeTotalRoomLocked could free by emptying the queues of sessions that stopped
// polling; send uses the figure to decide whether holding is needed.
std::size_t SessionRegistry::stuckBytesLocked(Clock::time_point now) const
{
    std::size_t bytes = 0;
    for (const auto& entry : m_sessions) {
        if (!listeningLocked(*entry.second, now))
            bytes += entry.second->queuedBytes;
    }
    return bytes;
}

TopicCounts& SessionRegistry::topicCountsLocked(const std::string& topic)
{
    auto it = m_topics.find(topic);
    return it != m_topics.end() ? it->second.counts : m_unsubscribedTopics.counts(topic);
}

// Counts one lost message for the session, the registry and its topic. The report carries the
// session's total at this moment and is only collected here; reportDrops passes it on once the
// lock is released.
void SessionRegistry::countDropLocked(Session& session, const RoutedMessage& message, TopicCounts& topic,
                                      Drops& drops)
{
    ++session.dropped;
    ++m_counters.dropped;
    if (message.fromCluster)
        ++m_counters.droppedFromCluster;
    ++topic.dropped;
    if (worthLogging(session.dropped))
        drops.push_back(DropReport{session.id, session.process, session.dropped});
}

// May end with the budget still short, when every stopped session's queue is empty. enqueueLocked
// checks again for each recipient and settles what is left.
void SessionRegistry::makeTotalRoomLocked(std::size_t bytes, Clock::time_point now,
                                          Drops& drops)
{
    // The service-wide budget protects the process, not one session from
    // another: when it is short, the sessions that stopped polling pay,
    // the one holding most first, its oldest message first.
    if (m_queuedBytes + bytes <= m_limits.totalQueueBytes)
        return;
    auto larger = [](const Session* a, const Session* b) { return a->queuedBytes < b->queuedBytes; };
    std::vector<Session*> stuck;
    for (const auto& entry : m_sessions) {
        Session* session = entry.second.get();
        if (!session->queue.empty() && !listeningLocked(*session, now))
            stuck.push_back(session);
    }
    std::make_heap(stuck.begin(), stuck.end(), larger);
    // With a budget of 100, 95 in use and 20 needed, stopped sessions holding 40 and 30 are
    // visited in that order. If the first gives up a message of 15, use falls to 80 and the loop
    // ends; otherwise the holder of 30 would be next.
    while (!stuck.empty() && m_queuedBytes + bytes > m_limits.totalQueueBytes) {
        // The largest is moved out of the heap before its queuedBytes changes, since changing the
        // key of an element inside would break the heap's order.
        std::pop_heap(stuck.begin(), stuck.end(), larger);
        Session* session = stuck.back();
        // A copy of the pointer, so that the message can still be counted after it has left the
        // queue.
        const RoutedMessagePtr oldest = session->queue.front();
        TopicCounts& counts = topicCountsLocked(oldest->topic);
        dropOldestLocked(*session);
        countDropLocked(*session, *oldest, counts, drops);
        if (session->queue.empty())
            stuck.pop_back();
        else
            std::push_heap(stuck.begin(), stuck.end(), larger);
    }
}

// The queue must not be empty. Counts nothing as dropped, because poll also uses it to take out a
// message it delivers.
void SessionRegistry::dropOldestLocked(Session& session)
{
    std::size_t bytes = footprint(*session.queue.front());
    session.queue.pop_front();
    session.queuedBytes -= bytes;
    m_queuedBytes -= bytes;
}

// Makes room by dropping this session's own oldest messages, which also frees the service's
// budget. In a queue at its queueLimit of 3, the oldest goes, two stay and the new one becomes the
// third.
void SessionRegistry::enqueueLocked(Session& session, const RoutedMessagePtr& message, std::size_t bytes,
                                    TopicCounts& counts, Wakes& wakes, Drops& drops)
{
    while (!hasRoomLocked(session, bytes) && !session.queue.empty()) {
        const RoutedMessagePtr oldest = session.queue.front();
        TopicCounts& oldestCounts = oldest->topic == message->topic ? counts : topicCountsLocked(oldest->topic);
        dropOldestLocked(session);
        countDropLocked(session, *oldest, oldestCounts, drops);
    }
    if (!hasRoomLocked(session, bytes)) {
        // Larger than what is left of the service's budget even with this
        // queue empty: this recipient misses it.
        countDropLocked(session, *message, counts, drops);
        return;
    }
    session.queue.push_back(message);
    session.queuedBytes += bytes;
    m_queuedBytes += bytes;
    // All parked polls are released for the one message; it stays in the queue until a call to
    // poll takes it.
    for (WaiterPtr& waiter : session.parkedPolls) {
        m_parkedOn.erase(waiter.get());
        wakes.emplace_back(std::move(waiter), WakeReason::Ready);
    }
    session.parkedPolls.clear();
}

// Adds an id and lets the oldest go until both bounds hold. A repeated id keeps its old place. One
// that exceeds the byte bound alone is refused beforehand, as it would push out all the others and
// still not fit; so the id just added always stays.
void SessionRegistry::rememberIdLocked(IdWindow& window, const std::string& messageId)
{
    if (messageId.empty() || m_limits.messageIdsKept == 0)
        return;
    const std::size_t bytes = idFootprint(messageId);
    if (bytes > m_limits.messageIdBytesKept || !window.ids.insert(messageId).second)
        return;
    window.order.push_back(messageId);
    window.bytes += bytes;
    m_messageIdBytes += bytes;
    while (window.order.size() > m_limits.messageIdsKept || window.bytes > m_limits.messageIdBytesKept)
        forgetOldestIdLocked(window);
}

void SessionRegistry::forgetOldestIdLocked(IdWindow& window)
{
    // The size is worked out and the set entry erased while the front string still exists.
    const std::size_t bytes = idFootprint(window.order.front());
    window.ids.erase(window.order.front());
    window.order.pop_front();
    window.bytes -= bytes;
    m_messageIdBytes -= bytes;
}

// The window is reset along with the subtraction, so forgetting it a second time subtracts
// nothing.
void SessionRegistry::forgetWindowLocked(IdWindow& window)
{
    m_messageIdBytes -= window.bytes;
    window = IdWindow();
}

// While both windows exist, an id in both is counted twice in m_messageIdBytes; forgetting the
// newer window sets that right. An id found in both keeps its older place.
void SessionRegistry::mergeWindowLocked(IdWindow& older, IdWindow& newer)
{
    for (const std::string& messageId : newer.order)
        rememberIdLocked(older, messageId);
    forgetWindowLocked(newer);
}

bool SessionRegistry::sentBeforeLocked(const Session& session, const std::string& messageId) const
{
    if (session.recent.ids.count(messageId) != 0)
        return true;
    // What an ended session of the same process sent: a send that failed
    // there may be repeated here.
    if (!session.process.known() || m_keptWindows.empty())
        return false;
    // begin and identify take over a kept window, but one can appear later, when another session
    // of the same process ends while this one goes on.
    auto kept = m_keptWindows.find(session.process);
    return kept != m_keptWindows.end() && kept->second.window.ids.count(messageId) != 0;
}

void SessionRegistry::keepWindowLocked(Session& session, Clock::time_point now)
{
    // Only a process the kernel named can claim the window again.
    if (!session.process.known() || session.recent.order.empty() || m_limits.endedTokensKept == 0)
        return;
    auto inserted = m_keptWindows.emplace(session.process, KeptWindow());
    KeptWindow& kept = inserted.first->second;
    if (inserted.second) {
        kept.window = std::move(session.recent);
        // A move may leave the byte count behind; without this reset, removeLocked would subtract
        // bytes that now belong to the kept window.
        session.recent = IdWindow();
    } else {
        // An earlier session of the process left one: the newer ids join
        // it, within the same bounds.
        mergeWindowLocked(kept.window, session.recent);
    }
    // Set before the trimming below, so that the window just kept or extended is not mistaken for
    // the oldest.
    kept.keptAt = now;
    while (m_keptWindows.size() > m_limits.endedTokensKept) {
        auto oldest = std::min_element(m_keptWindows.begin(), m_keptWindows.end(),
                                       [](const auto& a, const auto& b) { return a.second.keptAt < b.second.keptAt; });
        forgetWindowLocked(oldest->second.window);
        m_keptWindows.erase(oldest);
    }
}

void SessionRegistry::expireKeptWindowsLocked(Clock::time_point now)
{
    // Erasing returns the next entry, so the iterator advances by itself only when the window
    // stays.
    for (auto it = m_keptWindows.begin(); it != m_keptWindows.end();) {
        if (now - it->second.keptAt >= m_limits.idleTimeout) {
            forgetWindowLocked(it->second.window);
            it = m_keptWindows.erase(it);
        } else {
            ++it;
        }
    }
}

// Called after the lock is released, so a handler may use the registry.
void SessionRegistry::reportDrops(const Drops& drops) const
{
    if (!m_events.dropped)
        return;
    for (const DropReport& drop : drops)
        m_events.dropped(drop.session, drop.process, drop.dropped);
}

// Checks the message, then either parks the send or routes it to every subscriber but the sender.
// Ok means routed, even to no one or with some recipients missing it; `routed` is set only then.
// Held means that the waiter is parked and the message must be sent again after it is woken.
SessionRegistry::Result SessionRegistry::send(const std::string& token, RoutedMessage message, bool carriable,
                                              const WaiterPtr& waiter, Wakes& wakes, RoutedMessagePtr* routed)
{
    Drops drops;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        SessionPtr sender = findLocked(token);
        if (!sender)
            return Result::UnknownToken;
        const Clock::time_point now = Clock::now();
        sender->lastActive = now;
        if (message.topic.empty())
            return Result::EmptyTopic;
        if (message.topic.size() > m_limits.maxTopicBytes)
            return Result::TopicTooLong;
        if (message.messageId.size() > m_limits.maxMessageIdBytes)
            return Result::MessageIdTooLong;
        if (!carriable)
            return Result::Refused;
        // Checked ahead of any hold, so a repeat is answered at once and never waits for room.
        if (!message.messageId.empty() && sentBeforeLocked(*sender, message.messageId)) {
            ++m_counters.duplicates;
            return Result::Duplicate;
        }
        const std::size_t bytes = footprint(message);
        auto it = m_topics.find(message.topic);
        // Listeners that keep polling come first: when the service's budget
        // is short, the others lose.
        std::vector<Session*> listening;
        std::vector<Session*> stopped;
        if (it != m_topics.end()) {
            for (Session* subscriber : it->second.subscribers) {
                if (subscriber != sender.get())
                    (listeningLocked(*subscriber, now) ? listening : stopped).push_back(subscriber);
            }
        }
        // What the message adds to the service's budget if every recipient takes it, as each queue
        // is charged in full.
        const std::size_t needed = bytes * (listening.size() + stopped.size());
        // Only a send with a waiter can be held, and only for sessions that listen; otherwise full
        // queues lose their oldest. For the budget, take 100, with 90 in use, 30 of it stuck, and
        // a message of 20 for two listeners and one stopped session. 90 + 60 exceeds 100, but 90 -
        // 30 + 40 = 100 does not, so the send goes on.
        if (!listening.empty() && waiter && !m_stopping) {
            // The service's budget holds a listener back only when the
            // sessions that stopped polling cannot make the room.
            const bool totalBlocked =
                m_queuedBytes + needed > m_limits.totalQueueBytes &&
                m_queuedBytes - stuckBytesLocked(now) + bytes * listening.size() > m_limits.totalQueueBytes;
            std::vector<Session*> blocked;
            for (Session* subscriber : listening) {
                if (totalBlocked || !sessionHasRoomLocked(*subscriber, bytes))
                    blocked.push_back(subscriber);
            }
            if (!blocked.empty()) {
                // The link is kept both ways: sessions list the waiter, and the waiter's entry
                // lists the sessions, so that waking it through one queue can remove it from the
                // others.
                auto& parkedOn = m_parkedOn[waiter.get()];
                for (Session* subscriber : blocked) {
                    subscriber->roomWaiters.push_back(waiter);
                    parkedOn.push_back(m_sessions.at(tokenKey(subscriber->token)));
                }
                // Nothing has been counted or remembered yet. Had the id been remembered here, the
                // repeated send would be taken for a duplicate.
                return Result::Held;
            }
        }
        ++m_counters.received;
        // Must come before the message is moved into the shared record on the next line.
        rememberIdLocked(sender->recent, message.messageId);
        auto shared = std::make_shared<const RoutedMessage>(std::move(message));
        makeTotalRoomLocked(needed, now, drops);
        // Counted in the topic's own entry: no lookup beyond the routing's.
        TopicCounts& counts = it != m_topics.end() ? it->second.counts : m_unsubscribedTopics.counts(shared->topic);
        ++counts.routed;
        for (Session* subscriber : listening)
            enqueueLocked(*subscriber, shared, bytes, counts, wakes, drops);
        for (Session* subscriber : stopped)
            enqueueLocked(*subscriber, shared, bytes, counts, wakes, drops);
        const std::size_t recipients = listening.size() + stopped.size();
        if (m_events.routed)
            m_events.routed(sender->id, *shared, recipients);
        // Given away last, since the queues and the handler above read it first.
        if (routed)
            *routed = std::move(shared);
    }
    reportDrops(drops);
    return Result::Ok;
}

// Routes a message from another site. It has no sender here to hold or check for duplicates, so
// full queues simply drop their oldest, and it is not counted as received. Without a subscriber
// the message is ignored and not counted at all.
void SessionRegistry::deliverExternal(RoutedMessage message, Wakes& wakes)
{
    Drops drops;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (m_stopping || message.topic.empty() || message.topic.size() > m_limits.maxTopicBytes)
            return;
        auto it = m_topics.find(message.topic);
        if (it == m_topics.end())
            return;
        const std::size_t bytes = footprint(message);
        const Clock::time_point now = Clock::now();
        makeTotalRoomLocked(bytes * it->second.subscribers.size(), now, drops);
        // Set before the record becomes read-only; countDropLocked relies on it to count such
        // drops separately.
        message.fromCluster = true;
        auto shared = std::make_shared<const RoutedMessage>(std::move(message));
        TopicCounts& counts = it->second.counts;
        ++counts.routed;
        // Listeners that keep polling first, as for a local send.  Judged
        // once, before any is queued to: queuing wakes a parked poll, and a
        // listener whose poll was parked longer than a hold would then be
        // judged again as stopped, and given the message twice.
        std::vector<Session*> listening;
        std::vector<Session*> stopped;
        for (Session* subscriber : it->second.subscribers)
            (listeningLocked(*subscriber, now) ? listening : stopped).push_back(subscriber);
        for (Session* subscriber : listening)
            enqueueLocked(*subscriber, shared, bytes, counts, wakes, drops);
        for (Session* subscriber : stopped)
            enqueueLocked(*subscriber, shared, bytes, counts, wakes, drops);
    }
    reportDrops(drops);
}

// Takes the oldest message, or parks the waiter if the queue is empty. Without a waiter, or once
// shutdown has begun, an empty-handed poll returns Empty at once.
SessionRegistry::PollResult SessionRegistry::poll(const std::string& token, const WaiterPtr& waiter,
                                                  RoutedMessagePtr& message, Wakes& wakes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    SessionPtr session = findLocked(token);
    if (!session)
        return PollResult::UnknownToken;
    const Clock::time_point now = Clock::now();
    session->lastActive = session->lastPolled = now;
    if (session->ended || m_stopping)
        return PollResult::Empty;
    if (!session->queue.empty()) {
        message = session->queue.front();
        // The record lives on through `message`; only the queue's slot and its bytes are given
        // back.
        dropOldestLocked(*session);
        ++m_counters.delivered;
        // The slot just freed goes to the send that has waited longest.
        while (!session->roomWaiters.empty()) {
            WaiterPtr next = std::move(session->roomWaiters.front());
            session->roomWaiters.pop_front();
            auto parked = m_parkedOn.find(next.get());
            // No entry means that the send was already woken or cancelled, so the slot goes to the
            // next one.
            if (parked == m_parkedOn.end())
                continue;
            for (const auto& weak : parked->second) {
                if (SessionPtr other = weak.lock())
                    eraseWaiter(other->roomWaiters, next.get());
            }
            m_parkedOn.erase(parked);
            wakes.emplace_back(std::move(next), WakeReason::Ready);
            // One message taken wakes one send; waking all would have them compete for a single
            // slot.
            break;
        }
        return PollResult::Message;
    }
    if (!waiter)
        return PollResult::Empty;
    session->parkedPolls.push_back(waiter);
    // Lets cancel find the session from the waiter alone.
    m_parkedOn[waiter.get()].push_back(session);
    return PollResult::Parked;
}

// Returns a message taken by poll to the front, so the order is kept, and takes back its delivery
// count. No limit is checked, so the queue may go over its bounds; the next enqueueLocked drops
// from the front until they hold again.
void SessionRegistry::putBack(const std::string& token, RoutedMessagePtr message)
{
    Wakes ignored;
    std::lock_guard<std::mutex> lock(m_mutex);
    SessionPtr session = findLocked(token);
    if (!session || session->ended || !message)
        return;
    const std::size_t bytes = footprint(*message);
    session->queue.push_front(std::move(message));
    session->queuedBytes += bytes;
    m_queuedBytes += bytes;
    if (m_counters.delivered > 0)
        --m_counters.delivered;
}

// send returns Held without touching this counter, so a hold is counted only when the caller
// reports it.
void SessionRegistry::countHeldSend()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    ++m_counters.heldSends;
}

void SessionRegistry::cancel(const WaiterPtr& waiter)
{
    if (!waiter)
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    auto parked = m_parkedOn.find(waiter.get());
    // Already woken or never parked: a wake handed out earlier is not taken back.
    if (parked == m_parkedOn.end())
        return;
    for (const auto& weak : parked->second) {
        if (SessionPtr session = weak.lock()) {
            // The entry does not say whether the waiter belongs to a poll or a send, so both lists
            // are searched.
            eraseWaiter(session->parkedPolls, waiter.get());
            eraseWaiter(session->roomWaiters, waiter.get());
        }
    }
    m_parkedOn.erase(parked);
}

// Ends sessions without activity for idleTimeout; one with a parked poll stays, however old its
// last call. Unlike end, it does not record the token as ended, so a later unsubscribe gets
// UnknownToken.
std::size_t SessionRegistry::expireIdle(Clock::time_point now, Wakes& wakes)
{
    std::vector<std::pair<std::uint64_t, ClientProcess>> expired;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        expireKeptWindowsLocked(now);
        std::vector<SessionPtr> idle;
        for (const auto& entry : m_sessions) {
            const SessionPtr& session = entry.second;
            if (session->parkedPolls.empty() && now - session->lastActive >= m_limits.idleTimeout)
                idle.push_back(session);
        }
        // A second loop, because removeLocked erases from m_sessions, which the first is iterating
        // over.
        for (const SessionPtr& session : idle) {
            expired.emplace_back(session->id, session->process);
            keepWindowLocked(*session, now);
            removeLocked(session, WakeReason::SessionEnded, wakes);
        }
    }
    if (m_events.expired) {
        for (const auto& session : expired)
            m_events.expired(session.first, session.second);
    }
    return expired.size();
}

// Releases everything parked but keeps sessions and their queues. From m_stopping on, poll neither
// delivers nor parks, send no longer holds, and deliverExternal does nothing.
void SessionRegistry::shutdown(Wakes& wakes)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_stopping = true;
    for (auto& entry : m_sessions) {
        Session& session = *entry.second;
        for (WaiterPtr& waiter : session.parkedPolls)
            wakes.emplace_back(std::move(waiter), WakeReason::Shutdown);
        session.parkedPolls.clear();
        for (WaiterPtr& waiter : session.roomWaiters) {
            // A send parked on three sessions appears in three lists; only the first erase finds
            // its entry, so it is woken once.
            if (m_parkedOn.erase(waiter.get()) != 0)
                wakes.emplace_back(std::move(waiter), WakeReason::Shutdown);
        }
        session.roomWaiters.clear();
    }
    m_parkedOn.clear();
}

void SessionRegistry::busiestTopicsLocked(std::size_t most, std::vector<TopicFigures>& busiest) const
{
    struct Candidate {
        // Points at the name instead of copying it; only the topics finally chosen are copied.
        const std::string* topic;
        std::size_t subscribers;
        TopicCounts counts;
    };
    std::vector<Candidate> candidates;
    for (const auto& topic : m_topics) {
        if (topic.second.counts.routed != 0 || topic.second.counts.dropped != 0)
            candidates.push_back({&topic.first, topic.second.subscribers.size(), topic.second.counts});
    }
    m_unsubscribedTopics.forEach([&candidates](const std::string& topic, const TopicCounts& counts) {
        candidates.push_back({&topic, 0, counts});
    });
    // Busiest first; of equally busy topics, the first by name.
    auto busier = [](const Candidate& a, const Candidate& b) {
        // Neither being busier means a tie, which the name decides, so the result does not depend
        // on the order in the maps.
        if (a.counts.busierThan(b.counts) || b.counts.busierThan(a.counts))
            return a.counts.busierThan(b.counts);
        return *a.topic < *b.topic;
    };
    if (candidates.size() > most) {
        // Moves the `most` busiest to the front without ordering the rest: of 10000 topics with
        // `most` at 10, only ten are sorted.
        std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(most), candidates.end(),
                         busier);
        candidates.resize(most);
    }
    std::sort(candidates.begin(), candidates.end(), busier);
    busiest.reserve(candidates.size());
    for (const Candidate& candidate : candidates)
        busiest.push_back({*candidate.topic, candidate.subscribers, candidate.counts});
}

// The handler runs under the lock and must not call back into the registry.
void SessionRegistry::forEachTopic(const std::function<void(const std::string& topic)>& announce) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& topic : m_topics)
        announce(topic.first);
}

// Lists a user's distinct processes, up to `most`. Those with a kept window come first and so take
// precedence when the limit cuts the list; one that also has live sessions appears once.
std::vector<ClientProcess> SessionRegistry::processesOf(uid_t uid, std::size_t most) const
{
    std::vector<ClientProcess> processes;
    auto add = [&](const ClientProcess& process) {
        if (processes.size() >= most || !process.known() || process.uid != uid)
            return;
        for (const ClientProcess& known : processes)
            if (known.sameAs(process))
                return;
        processes.push_back(process);
    };
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& kept : m_keptWindows)
        add(kept.first);
    for (const auto& entry : m_sessions)
        add(entry.second->process);
    return processes;
}

std::pair<std::size_t, std::uint64_t> SessionRegistry::sessionActivity() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // The second figure is the id given out last; both are read under one lock and so belong to
    // the same moment.
    return {m_sessions.size(), m_nextId - 1};
}

// Copies a bounded picture under one lock, so its figures agree with each other. Totals cover
// every session and topic, while the detailed lists are cut to the bounds.
RegistrySnapshot SessionRegistry::snapshot(const SnapshotBounds& bounds) const
{
    RegistrySnapshot snapshot;
    std::lock_guard<std::mutex> lock(m_mutex);
    const Clock::time_point now = Clock::now();
    std::vector<const Session*> sessions;
    sessions.reserve(m_sessions.size());
    for (const auto& entry : m_sessions) {
        const Session& session = *entry.second;
        sessions.push_back(&session);
        snapshot.heldPolls += session.parkedPolls.size();
        snapshot.queuedMessages += session.queue.size();
    }
    snapshot.sessionCount = sessions.size();
    // Only the oldest sessions and the first topics are copied: what the
    // report shows, not what clients made.
    auto older = [](const Session* a, const Session* b) { return a->id < b->id; };
    if (sessions.size() > bounds.sessions) {
        // Ids rise with each session, so the smallest are the oldest; they are selected first, and
        // only they are sorted.
        std::nth_element(sessions.begin(), sessions.begin() + static_cast<std::ptrdiff_t>(bounds.sessions),
                         sessions.end(), older);
        sessions.resize(bounds.sessions);
    }
    std::sort(sessions.begin(), sessions.end(), older);
    snapshot.queueDepths.reserve(sessions.size());
    snapshot.sessions.reserve(sessions.size());
    for (const Session* session : sessions) {
        // Filled in step with snapshot.sessions: the same index means the same session in both.
        snapshot.queueDepths.push_back(session->queue.size());
        SessionSnapshot entry;
        entry.id = session->id;
        entry.process = session->process;
        entry.age = std::chrono::duration_cast<std::chrono::seconds>(now - session->begunAt);
        // A session with a parked poll is waiting, not idle, so it shows 0 however long the poll
        // has been held.
        entry.idle = session->parkedPolls.empty()
                         ? std::chrono::duration_cast<std::chrono::seconds>(now - session->lastActive)
                         : std::chrono::seconds(0);
        entry.topicCount = session->topics.size();
        for (const std::string& topic : session->topics) {
            // The list may be shorter than topicCount, which holds the full number.
            if (entry.topics.size() == bounds.topicsPerSession)
                break;
            entry.topics.push_back(topic);
        }
        entry.queued = session->queue.size();
        entry.queuedBytes = session->queuedBytes;
        entry.heldPolls = session->parkedPolls.size();
        entry.dropped = session->dropped;
        entry.messageIdBytes = session->recent.bytes;
        entry.polling = listeningLocked(*session, now);
        snapshot.sessions.push_back(std::move(entry));
    }
    // Counts topics with at least one subscriber, as the others have no entry in m_topics.
    snapshot.topicCount = m_topics.size();
    std::vector<const std::pair<const std::string, TopicEntry>*> topics;
    topics.reserve(m_topics.size());
    for (const auto& topic : m_topics)
        topics.push_back(&topic);
    auto byName = [](const auto* a, const auto* b) { return a->first < b->first; };
    if (topics.size() > bounds.topics) {
        std::nth_element(topics.begin(), topics.begin() + static_cast<std::ptrdiff_t>(bounds.topics), topics.end(),
                         byName);
        topics.resize(bounds.topics);
    }
    std::sort(topics.begin(), topics.end(), byName);
    snapshot.topics.reserve(topics.size());
    for (const auto* topic : topics)
        snapshot.topics.emplace_back(topic->first, topic->second.subscribers.size());
    // Chosen separately from the list by name, and may include topics without subscribers.
    busiestTopicsLocked(bounds.busiestTopics, snapshot.busiestTopics);
    snapshot.queuedBytes = m_queuedBytes;
    snapshot.messageIdBytes = m_messageIdBytes;
    snapshot.keptIdWindows = m_keptWindows.size();
    snapshot.counters = m_counters;
    return snapshot;
}

}  // namespace service
}  // namespace relaygate
