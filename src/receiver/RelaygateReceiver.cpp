#include "receiver/RelaygateReceiver.h"

#include <algorithm>
#include <utility>

#include <boost/bind/bind.hpp>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/thread_time.hpp>

#include <ombrix/LocalMessage.h>

#include <relaygate/IMessageSink.h>
#include <relaygate/Singleton.h>

#include "client/ProcessState.h"
#include "client/RelaygateBootstrap.h"
#include "client/RelaygateContext.h"
#include "mapping/MessageMapping.h"
#include "protocol/DispatcherCalls.h"
#include "protocol/SoapContext.h"
#include "protocol/StaleConnection.h"

namespace {

// After every poll made while the back-off counter stands at 3.
const long kBackoffPauseMicroseconds = 6000000;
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

bool sessionLost(int status)
{
    return status == SOAP_CLI_FAULT || status == SOAP_TCP_ERROR;
}

}  // namespace

_RelaygateReceiver::_RelaygateReceiver() : m_soap(nullptr), m_thread(nullptr), m_stop(false), m_hostWaiting(0) {}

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
    HostWaiting waiting(m_hostWaiting);
    {
        boost::unique_lock<boost::shared_mutex> writeLock(m_tableMutex);
        m_table[topic].push_back(sink);
    }
    if (m_thread == nullptr)
        startThread();
}

bool _RelaygateReceiver::removeSink(IMessageSink* sink, const std::string& topic, bool& topicEmptied,
                                    std::vector<std::string>& emptiedTopics)
{
    topicEmptied = false;
    emptiedTopics.clear();
    HostWaiting waiting(m_hostWaiting);

    // Upgrade ownership admits readers; the writer part waits until no
    // delivery is in flight, and its end turns back into reader ownership
    // without letting another writer in between.
    boost::upgrade_lock<boost::shared_mutex> readLock(m_tableMutex);
    {
        boost::upgrade_to_unique_lock<boost::shared_mutex> writeLock(readLock);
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
    }

    if (!m_table.empty())
        return false;
    stopThread();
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
    m_thread = new boost::thread(boost::bind(&_RelaygateReceiver::run, this));
}

void _RelaygateReceiver::stopThread()
{
    m_stop.store(true);
    Singleton<_RelaygateBootstrap>::instance()->endSession();
    if (m_thread != nullptr) {
        m_thread->join();
        delete m_thread;
        m_thread = nullptr;
    }
}

void _RelaygateReceiver::run()
{
    t_onReceiverThread = true;
    unsigned int backoff = 1;
    unsigned int lostPolls = 0;
    for (;;) {
        int status;
        try {
            status = pollOnce();
        } catch (...) {
            // Out of memory inside a poll: count it as a failed poll.
            status = SOAP_EOM;
        }

        lostPolls = sessionLost(status) ? lostPolls + 1 : 0;
        if (lostPolls >= kLostSessionPolls && !m_stop.load()) {
            lostPolls = 0;
            boost::function<bool()> hook = recoveryHook();
            if (hook)
                hook();
        }

        if (backoff == kBackoffThreshold) {
            boost::this_thread::sleep(boost::get_system_time() +
                                      boost::posix_time::microseconds(kBackoffPauseMicroseconds));
            backoff = 1;
        }
        backoff = status == SOAP_OK ? 1 : backoff + 1;

        if (m_stop.load())
            return;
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

    if (response.Response != nullptr && response.Response->Token != token) {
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
