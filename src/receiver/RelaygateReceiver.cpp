#include "receiver/RelaygateReceiver.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/thread_time.hpp>

#include <ombrix/LocalMessage.h>

#include <relaygate/IMessageSink.h>
#include <relaygate/Singleton.h>

#include "client/ClientSettings.h"
#include "client/ProcessState.h"
#include "client/RelaygateBootstrap.h"
#include "client/RelaygateContext.h"
#include "mapping/MessageMapping.h"
#include "protocol/DispatcherCalls.h"
#include "protocol/SoapContext.h"
#include "protocol/StaleConnection.h"

namespace {

// The back-off pause (Relaygate/BackoffPauseMillis) follows every poll made
// while the back-off counter stands at 3.
const unsigned int kBackoffThreshold = 3;
// Polls in a row that found the session lost before the thread itself asks
// for a recovery.
const unsigned int kLostSessionPolls = 3;

thread_local bool t_onReceiverThread = false;

// Marks a host thread's wait for the receiver thread for as long as it lasts.
class HostWaiting {
public:
    explicit HostWaiting(std::atomic<int>& count) : m_count(count) { ++m_count; }
    ~HostWaiting() { --m_count; }
    HostWaiting(const HostWaiting&) = delete;
    HostWaiting& operator=(const HostWaiting&) = delete;

private:
    std::atomic<int>& m_count;
};

// A poll that shows the session or its connection gone: a client fault (an
// unknown token), no connection, or a connection that ended under a held
// poll, as when the service host dies.
bool sessionLost(int status)
{
    return status == SOAP_CLI_FAULT || status == SOAP_TCP_ERROR || status == SOAP_EOF;
}

}  // namespace

_RelaygateReceiver::_RelaygateReceiver()
    : m_soap(nullptr), m_thread(nullptr), m_stop(false), m_running(false), m_hostWaiting(0), m_sessionGeneration(0)
{
}

_RelaygateReceiver::~_RelaygateReceiver()
{
    stopThread();
}

void _RelaygateReceiver::setSoap(struct soap* soap)
{
    boost::lock_guard<boost::mutex> lock(m_handoverMutex);
    m_soap = soap;
}

void _RelaygateReceiver::setContext(boost::shared_ptr<RelaygateContext> context)
{
    boost::lock_guard<boost::mutex> lock(m_handoverMutex);
    m_context = std::move(context);
}

void _RelaygateReceiver::setRecoveryHook(boost::function<bool()> hook)
{
    boost::lock_guard<boost::mutex> lock(m_handoverMutex);
    m_recoveryHook = std::move(hook);
}

void _RelaygateReceiver::takeHandover(struct soap*& soap, boost::shared_ptr<RelaygateContext>& context)
{
    boost::lock_guard<boost::mutex> lock(m_handoverMutex);
    soap = m_soap;
    context = m_context;
}

boost::function<bool()> _RelaygateReceiver::recoveryHook() const
{
    boost::lock_guard<boost::mutex> lock(m_handoverMutex);
    return m_recoveryHook;
}

bool _RelaygateReceiver::hasTopic(const std::string& topic) const
{
    return m_table.find(topic) != m_table.end();
}

void _RelaygateReceiver::addSink(IMessageSink* sink, const std::string& topic)
{
    {
        boost::unique_lock<boost::shared_mutex> writeLock(m_tableMutex, boost::defer_lock);
        {
            // Only the wait for the lock waits for a delivery.
            HostWaiting waiting(m_hostWaiting);
            writeLock.lock();
        }
        m_table[topic].push_back(sink);
    }
    if (m_thread == nullptr)
        startThread();
}

bool _RelaygateReceiver::hasSink(IMessageSink* sink) const
{
    for (const auto& entry : m_table) {
        if (std::find(entry.second.begin(), entry.second.end(), sink) != entry.second.end())
            return true;
    }
    return false;
}

bool _RelaygateReceiver::removeSink(IMessageSink* sink, const std::string& topic, bool& topicEmptied,
                                    std::vector<std::string>& emptiedTopics, bool endSession)
{
    topicEmptied = false;
    emptiedTopics.clear();

    // Upgrade ownership admits readers; the writer part waits until no
    // delivery is in flight, and its end turns back into reader ownership
    // without letting another writer in between.
    boost::upgrade_lock<boost::shared_mutex> readLock(m_tableMutex);
    {
        boost::unique_lock<boost::shared_mutex> writeLock;
        {
            HostWaiting waiting(m_hostWaiting);
            writeLock = boost::unique_lock<boost::shared_mutex>(boost::move(readLock));
        }
        for (SubscriptionTable::iterator entry = m_table.begin(); entry != m_table.end();) {
            if (!topic.empty() && entry->first != topic) {
                ++entry;
                continue;
            }
            entry->second.remove(sink);
            if (!entry->second.empty()) {
                ++entry;
                continue;
            }
            emptiedTopics.push_back(entry->first);
            entry = m_table.erase(entry);
            topicEmptied = true;
        }
        readLock = boost::upgrade_lock<boost::shared_mutex>(boost::move(writeLock));
    }

    if (!m_table.empty())
        return false;
    stopThread(endSession);
    return true;
}

void _RelaygateReceiver::removeEverySink(bool endSession)
{
    boost::upgrade_lock<boost::shared_mutex> readLock(m_tableMutex);
    {
        boost::unique_lock<boost::shared_mutex> writeLock;
        {
            HostWaiting waiting(m_hostWaiting);
            writeLock = boost::unique_lock<boost::shared_mutex>(boost::move(readLock));
        }
        m_table.clear();
        readLock = boost::upgrade_lock<boost::shared_mutex>(boost::move(writeLock));
    }
    stopThread(endSession);
}

bool _RelaygateReceiver::stopForExit(boost::posix_time::ptime deadline, bool joinable)
{
    requestStop();
    if (joinable && m_thread != nullptr) {
        if (!m_thread->timed_join(deadline))
            return false;
        delete m_thread;
        m_thread = nullptr;
        return true;
    }
    // Without the client lock m_thread is not ours to touch: watch the
    // thread leave its loop instead.
    while (m_running.load()) {
        if (boost::get_system_time() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

SubscriptionTable _RelaygateReceiver::snapshotTable() const
{
    return m_table;
}

void _RelaygateReceiver::deliver(boost::shared_ptr<LocalMessage> message)
{
    boost::shared_lock<boost::shared_mutex> readLock(m_tableMutex);
    SubscriptionTable::const_iterator entry = m_table.find(message->getTargetTopic());
    if (entry == m_table.end())
        return;
    for (IMessageSink* sink : entry->second) {
        // Once the process exits, its sinks may be going away.
        if (relaygate::s_exiting.load(std::memory_order_acquire))
            return;
        if (sink == nullptr)
            continue;
        // The host's code: whatever it throws must not cost the other sinks
        // their message nor stop the thread.
        try {
            sink->onMessage(message);
        } catch (...) {
        }
    }
}

bool _RelaygateReceiver::threadRunning() const
{
    return m_thread != nullptr;
}

bool _RelaygateReceiver::onReceiverThread()
{
    return t_onReceiverThread;
}

void _RelaygateReceiver::startThread()
{
    m_stop.store(false);
    m_running.store(true);
    try {
        m_thread = new boost::thread(boost::bind(&_RelaygateReceiver::run, this));
    } catch (...) {
        m_running.store(false);
        throw;
    }
}

void _RelaygateReceiver::requestStop()
{
    boost::lock_guard<boost::mutex> lock(m_pauseMutex);
    m_stop.store(true);
    m_pauseWake.notify_all();
}

void _RelaygateReceiver::sessionRenewed()
{
    boost::lock_guard<boost::mutex> lock(m_pauseMutex);
    m_sessionGeneration.fetch_add(1);
    m_pauseWake.notify_all();
}

void _RelaygateReceiver::stopThread(bool endSession)
{
    requestStop();
    // Ending the session also wakes a poll that the service holds.
    if (endSession)
        Singleton<_RelaygateBootstrap>::instance()->endSession();
    if (m_thread != nullptr) {
        {
            HostWaiting waiting(m_hostWaiting);
            m_thread->join();
        }
        delete m_thread;
        m_thread = nullptr;
    }
}

void _RelaygateReceiver::pause(long milliseconds, unsigned long generation)
{
    const boost::system_time until = boost::get_system_time() + boost::posix_time::milliseconds(milliseconds);
    boost::unique_lock<boost::mutex> lock(m_pauseMutex);
    while (!m_stop.load() && m_sessionGeneration.load() == generation && m_pauseWake.timed_wait(lock, until)) {
    }
}

void _RelaygateReceiver::run()
{
    t_onReceiverThread = true;
    unsigned int backoff = 1;
    unsigned int lostPolls = 0;
    // Set by a recovery that did not open a session (the service host is
    // not back yet, or a host thread held the client lock): the next lost
    // poll tries again rather than waiting for three more.
    bool recoveryDue = false;
    // Sessions opened in a row that were lost again before any poll got
    // through, as with a service that ends every poll's connection: each
    // makes the pause after the next one longer.
    unsigned int futileSessions = 0;
    bool sessionUntried = false;     // no poll of the newest session has got through yet
    unsigned int failedSinceRenewal = 0;
    for (;;) {
        // A session opened after this point, by any call's recovery, is one
        // the pause must not keep this thread from.
        const unsigned long generation = m_sessionGeneration.load();
        int status;
        try {
            status = pollOnce();
        } catch (...) {
            // Out of memory inside a poll: count it as a failed poll.
            status = SOAP_EOM;
        }
        if (status == SOAP_OK) {
            futileSessions = 0;
            sessionUntried = false;
            failedSinceRenewal = 0;
        } else {
            ++failedSinceRenewal;
        }

        const bool lost = sessionLost(status);
        lostPolls = lost ? lostPolls + 1 : 0;
        if (!lost)
            recoveryDue = false;
        if (lost && (lostPolls >= kLostSessionPolls || recoveryDue) && !m_stop.load() &&
            !relaygate::s_exiting.load()) {
            lostPolls = 0;
            boost::function<bool()> hook = recoveryHook();
            recoveryDue = !(hook && hook());
        }

        long pauseMillis = 0;
        const unsigned long renewed = m_sessionGeneration.load();
        if (renewed != generation) {
            if (sessionUntried && failedSinceRenewal > 0)
                ++futileSessions;
            sessionUntried = true;
            failedSinceRenewal = 0;
            // The pause is for a service that stays away; one that is back
            // with a new session, whoever opened it, is polled at once, or
            // the messages posted meanwhile would reach no one for a whole
            // pause.  Only a service that loses every new session at once
            // is given ever longer pauses between them.
            backoff = 1;
            if (futileSessions > 0)
                pauseMillis = relaygate::growingBackoffPauseMillis(futileSessions);
            if (pauseMillis > 0 && !m_stop.load())
                pause(pauseMillis, renewed);
        } else if (backoff == kBackoffThreshold && !m_stop.load()) {
            pause(relaygate::readBackoffPauseMillis(), generation);
            backoff = 1;
        }
        backoff = status == SOAP_OK || pauseMillis > 0 ? 1 : backoff + 1;

        if (m_stop.load()) {
            m_running.store(false);
            return;
        }
    }
}

int _RelaygateReceiver::pollOnce()
{
    boost::lock_guard<boost::mutex> pollLock(m_pollMutex);
    relaygate::waitWhileRecovering();

    struct soap* soap = nullptr;
    boost::shared_ptr<RelaygateContext> context;
    takeHandover(soap, context);
    if (soap == nullptr || !context)
        return SOAP_NULL;

    const std::string token = context->getToken();
    ns3__TokenType tokenRecord;
    tokenRecord.Token = token;
    _ns1__GetMessage request;
    request.Request = &tokenRecord;
    _ns1__GetMessageResponse response;

    const std::string endpoint = context->getEndpoint();
    int status = relaygate::callRetryingStaleConnection(
        soap, [&] { return soap_call___ns1__GetMessage(soap, endpoint.c_str(), &request, &response); });

    // Once the process exits its sinks are not called, and the payload is
    // not rebuilt either: the XML library is being torn down.
    if (response.Response != nullptr && response.Response->Token != token &&
        !relaygate::s_exiting.load(std::memory_order_acquire)) {
        boost::shared_ptr<LocalMessage> message;
        try {
            message = toLocalMessage(*response.Response);
        } catch (...) {
            // A message that cannot be rebuilt is dropped; the thread goes on.
        }
        if (message)
            deliver(message);
    }

    relaygate::releaseCallMemory(soap);
    return status;
}
