#include "client/RelaygateClientImpl.h"

#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/locks.hpp>
#include <boost/thread/thread_time.hpp>

#include <ombrix/LocalMessage.h>

#include <relaygate/Singleton.h>

#include "client/CallFailure.h"
#include "client/ClientSettings.h"
#include "client/ExitHook.h"
#include "client/LastError.h"
#include "client/ProcessState.h"
#include "client/RelaygateBootstrap.h"
#include "client/RelaygateContext.h"
#include "client/SessionRecovery.h"
#include "mapping/MessageMapping.h"
#include "protocol/CallTransport.h"
#include "protocol/DispatcherCalls.h"
#include "protocol/SoapContext.h"
#include "protocol/StaleConnection.h"
#include "receiver/RelaygateReceiver.h"

namespace {

const int kAttempts = 2;
const int kFailure = MessageDispatcher::LibraryFailure;
// The most the exit handler spends on each of its steps.
const int kMaxExitSeconds = 2;
// How long the exit lets a host's call in flight finish before it cuts it.
const boost::posix_time::milliseconds kExitCallGrace(100);

bool sessionLost(int status)
{
    return status == SOAP_CLI_FAULT || status == SOAP_TCP_ERROR;
}

_RelaygateBootstrap* bootstrap()
{
    return Singleton<_RelaygateBootstrap>::instance();
}

_RelaygateReceiver* receiver()
{
    return Singleton<_RelaygateReceiver>::instance();
}

int fail(const std::string& reason, int code = kFailure)
{
    relaygate::setLastError(reason);
    return code;
}

const char kFromSink[] = "called from inside onMessage, on the library's receiver thread";
const char kExiting[] = "the process is exiting: the library no longer reaches the service";

}  // namespace

RelaygateClientImpl::RelaygateClientImpl() : m_soap(nullptr) {}

RelaygateClientImpl::~RelaygateClientImpl() {}

void RelaygateClientImpl::setContext(boost::shared_ptr<RelaygateContext> context)
{
    m_context = std::move(context);
}

void RelaygateClientImpl::setSoap(struct soap* soap)
{
    m_soap = soap;
}

MessageDispatcher::ErrorCode RelaygateClientImpl::finish(int result)
{
    if (result == 0)
        relaygate::clearLastError();
    return static_cast<ErrorCode>(result);
}

int RelaygateClientImpl::callResult(int status, const Answer& answer)
{
    if (status == SOAP_OK) {
        // An answer that holds a code other than 0 is a refusal, not a
        // success.
        if (answer.hasResponse && answer.errorCode != 0)
            return fail(relaygate::describeServiceCode(answer.errorCode), answer.errorCode);
        return 0;
    }
    // A failed call whose answer still held a code gives that code; a code
    // of 0 would report the failure as a success, so it gives 10.
    if (answer.hasResponse && answer.errorCode != 0)
        return fail(relaygate::describeServiceCode(answer.errorCode), answer.errorCode);
    return fail(answer.failure);
}

MessageDispatcher::ErrorCode RelaygateClientImpl::postMessage(boost::shared_ptr<LocalMessage> message)
{
    if (!message)
        return finish(fail("the message is empty"));

    // Once the process exits, the exit handler wants the lock; host threads
    // that keep posting must not keep it from there.
    if (relaygate::s_exiting.load())
        return finish(fail(kExiting));
    boost::unique_lock<boost::mutex> lock(m_callMutex, boost::defer_lock);
    if (!lockForPost(lock))
        return finish(fail(std::string(kFromSink) + ", while another thread waits for that delivery to end"));
    if (relaygate::s_exiting.load())
        return finish(fail(kExiting));
    if (bootstrap()->connect() != 0)
        return finish(kFailure);

    // Every attempt sends the same message, identifier included, so that
    // the service can tell a repeated one.
    int result = kFailure;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        relaygate::waitWhileRecovering();
        Answer answer;
        int status = sendMessageOnce(message, answer);
        if (sessionLost(status) && relaygate::s_exiting.load()) {
            // The exit cut the call short; nothing is tried again.
            result = fail(kExiting);
            break;
        }
        if (sessionLost(status)) {
            relaygate::recoverSession();
            // After the recovery, whose own failures are not this call's.
            result = fail(answer.failure);
            continue;
        }
        result = callResult(status, answer);
        break;
    }
    return finish(result);
}

bool RelaygateClientImpl::lockForPost(boost::unique_lock<boost::mutex>& lock)
{
    if (!_RelaygateReceiver::onReceiverThread()) {
        lock.lock();
        return true;
    }
    // A sink that posts (a reply, say) runs inside a delivery.  If the
    // client lock's holder waits for that delivery to end, waiting for the
    // lock here would never end: give up with 10 instead.  At any other time
    // the holder lets the lock go without this thread's help.
    const _RelaygateReceiver* table = receiver();
    for (;;) {
        if (lock.try_lock())
            return true;
        if (table->hostWaitsForReceiver())
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

int RelaygateClientImpl::sendMessageOnce(const boost::shared_ptr<LocalMessage>& message, Answer& answer)
{
    answer = Answer();
    if (m_soap == nullptr || !m_context) {
        answer.failure = relaygate::describeCallFailure(nullptr, SOAP_NULL, std::string());
        return SOAP_NULL;
    }

    boost::shared_ptr<ns3__LocalMessageType> wire;
    try {
        wire = toWireMessage(message, m_context->getToken(), m_soap);
    } catch (...) {
        // The host's payload could not be serialised: nothing is sent, and
        // it is no lost session either.
        relaygate::releaseCallMemory(m_soap);
        answer.failure = relaygate::describeCallFailure(m_soap, SOAP_USER_ERROR, std::string());
        return SOAP_USER_ERROR;
    }

    _ns1__SendMessage request;
    request.Request = wire.get();
    _ns1__SendMessageResponse response;
    std::string endpoint = m_context->getEndpoint();
    int status = relaygate::callRetryingStaleConnection(
        m_soap, [&] { return soap_call___ns1__SendMessage(m_soap, endpoint.c_str(), &request, &response); });
    if (response.Response != nullptr) {
        answer.hasResponse = true;
        answer.errorCode = response.Response->ErrorCode;
    }
    if (status != SOAP_OK)
        answer.failure = relaygate::describeCallFailure(m_soap, status, endpoint);
    // The wire message's pointer members live in the call's memory: release
    // that before the message itself goes.
    relaygate::releaseCallMemory(m_soap);
    wire.reset();
    return status;
}

MessageDispatcher::ErrorCode RelaygateClientImpl::registerSubscriber(IMessageSink* sink, const std::string& topic)
{
    // From inside onMessage this would wait for the delivery's own table
    // lock; refuse at once instead.
    if (_RelaygateReceiver::onReceiverThread())
        return finish(fail(kFromSink));
    // Refused before anything is sent, a connection set-up included.
    if (topic.empty())
        return finish(fail("the topic is empty"));

    if (relaygate::s_exiting.load())
        return finish(fail(kExiting));
    boost::unique_lock<boost::mutex> lock(m_callMutex);
    if (relaygate::s_exiting.load())
        return finish(fail(kExiting));
    _RelaygateReceiver* table = receiver();
    const bool newSink = !table->hasSink(sink);
    if (table->hasTopic(topic)) {
        table->addSink(sink, topic);
    } else {
        relaygate::waitWhileRecovering();
        int result = subscribeTopic(topic);
        if (result != 0)
            return finish(result);
        table->addSink(sink, topic);
    }
    // The sink exists now; the exit handler must run before it is destroyed.
    if (newSink)
        relaygate::armExitHook();
    return finish(0);
}

int RelaygateClientImpl::subscribeTopic(std::string topic)
{
    if (bootstrap()->connect() != 0)
        return kFailure;
    if (topic.empty())
        return fail("the topic is empty");

    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        Answer answer;
        int status = subscribeTopicOnce(topic, answer);
        if (sessionLost(status)) {
            relaygate::recoverSession();
            fail(answer.failure);
            continue;
        }
        return callResult(status, answer);
    }
    return kFailure;
}

int RelaygateClientImpl::subscribeTopicOnce(const std::string& topic, Answer& answer)
{
    answer = Answer();
    if (m_soap == nullptr || !m_context) {
        answer.failure = relaygate::describeCallFailure(nullptr, SOAP_NULL, std::string());
        return SOAP_NULL;
    }

    ns3__SubscriptionType subscription;
    subscription.Token = m_context->getToken();
    subscription.Topic = topic;
    _ns1__SubscribeTopic request;
    request.Request = &subscription;
    _ns1__SubscribeTopicResponse response;
    std::string endpoint = m_context->getEndpoint();
    int status = relaygate::callRetryingStaleConnection(
        m_soap, [&] { return soap_call___ns1__SubscribeTopic(m_soap, endpoint.c_str(), &request, &response); });
    if (response.Response != nullptr) {
        answer.hasResponse = true;
        answer.errorCode = response.Response->ErrorCode;
    }
    if (status != SOAP_OK)
        answer.failure = relaygate::describeCallFailure(m_soap, status, endpoint);
    relaygate::releaseCallMemory(m_soap);
    return status;
}

MessageDispatcher::ErrorCode RelaygateClientImpl::removeSubscriber(IMessageSink* sink, const std::string& topic)
{
    // From inside onMessage the join of the receiver thread would wait for
    // the calling thread itself.
    if (_RelaygateReceiver::onReceiverThread())
        return finish(fail(kFromSink));

    boost::lock_guard<boost::mutex> lock(m_callMutex);
    _RelaygateBootstrap* connection = bootstrap();
    const bool exiting = relaygate::s_exiting.load();
    relaygate::waitWhileRecovering();

    // The sink leaves the table first, whatever becomes of the calls to the
    // service: once this returns it is never called again, so the host may
    // free it.  A topic left subscribed at the service is not subscribed
    // again by the next session, which subscribes only topics with sinks.
    const std::string endedToken = m_context ? m_context->getToken() : std::string();
    const bool connectedBefore = connection->clientSoap() != nullptr;
    bool topicEmptied = false;
    std::vector<std::string> emptiedTopics;
    bool tableEmpty = receiver()->removeSink(sink, topic, topicEmptied, emptiedTopics, !exiting);
    if (exiting) {
        if (tableEmpty)
            connection->disconnect();
        return finish(0);
    }

    int result = 0;
    if (connection->connect() != 0 || m_soap == nullptr || !m_context) {
        result = kFailure;
    } else if (topicEmptied && !tableEmpty) {
        // An emptied table ended the session, which dropped its
        // subscriptions at the service: no call goes out with that token.
        for (const std::string& emptied : emptiedTopics) {
            // Token and endpoint are read per call: a recovery earlier in
            // the loop may have replaced them.
            ns3__SubscriptionType subscription;
            subscription.Token = m_context->getToken();
            subscription.Topic = emptied;
            _ns1__UnsubscribeTopic request;
            request.Request = &subscription;
            _ns1__UnsubscribeTopicResponse response;
            std::string endpoint = m_context->getEndpoint();
            int status = relaygate::callRetryingStaleConnection(m_soap, [&] {
                return soap_call___ns1__UnsubscribeTopic(m_soap, endpoint.c_str(), &request, &response);
            });
            const std::string failure =
                status == SOAP_OK ? std::string() : relaygate::describeCallFailure(m_soap, status, endpoint);
            if (sessionLost(status)) {
                relaygate::recoverSession();
                result = fail(failure);
            } else if (status != SOAP_OK || response.Response == nullptr) {
                result = fail(status != SOAP_OK ? failure : "the service's answer to UnsubscribeTopic holds no code");
            } else if (response.Response->ErrorCode != 0) {
                result = fail(relaygate::describeServiceCode(response.Response->ErrorCode),
                              response.Response->ErrorCode);
            }
        }
        relaygate::releaseCallMemory(m_soap);
    }

    if (tableEmpty) {
        // The EndSession of the emptied table went out before this call's
        // connection set-up.  When that set-up (or a recovery on the way)
        // made the session, end it too rather than leave it to the
        // service's idle expiry.
        if (!connectedBefore || (m_context && m_context->getToken() != endedToken))
            connection->endSession();
        connection->disconnect();
    }
    return finish(result);
}

void RelaygateClientImpl::shutdown()
{
    if (_RelaygateReceiver::onReceiverThread())
        return;
    boost::lock_guard<boost::mutex> lock(m_callMutex);
    if (relaygate::s_exiting.load())
        return;
    relaygate::waitWhileRecovering();
    // EndSession also wakes the poll that the service holds, so the join
    // that follows waits for no more than that answer.
    receiver()->removeEverySink(bootstrap()->sessionActive());
    bootstrap()->disconnect();
}

void RelaygateClientImpl::endAtExit()
{
    relaygate::s_exiting.store(true, std::memory_order_release);
    const int seconds = std::min(relaygate::readClientSettings().connectTimeoutSeconds, kMaxExitSeconds);
    const boost::system_time deadline = boost::get_system_time() + boost::posix_time::seconds(seconds);
    _RelaygateReceiver* table = receiver();
    // A sink that called exit runs on the receiver thread, which cannot be
    // joined from itself, and the lock's holder may be waiting for this very
    // delivery.
    const bool onReceiver = _RelaygateReceiver::onReceiverThread();
    table->requestStop();

    // A host thread may hold the client lock for a call of its own; no new
    // call takes it now.  A call that soon ends is let finish; one that the
    // service holds (a held send, say) is cut short, so that the lock, the
    // EndSession and the join all fit in the deadline.
    const boost::system_time cutAt = std::min(deadline, boost::get_system_time() + kExitCallGrace);
    bool cut = false;
    boost::unique_lock<boost::mutex> lock(m_callMutex, boost::defer_lock);
    while (!lock.try_lock() && boost::get_system_time() < deadline &&
           !(onReceiver && table->hostWaitsForReceiver())) {
        if (!cut && boost::get_system_time() >= cutAt) {
            relaygate::interruptCallsInFlight();
            cut = true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    _RelaygateBootstrap* connection = bootstrap();
    if (lock.owns_lock() && connection->sessionActive() && m_soap != nullptr) {
        // The EndSession also wakes the poll the service holds, so the
        // receiver's last poll ends at once.
        relaygate::setCallLimits(m_soap, seconds, seconds);
        connection->endSession();
    }
    if (!onReceiver)
        table->stopForExit(deadline, lock.owns_lock());
}

bool RelaygateClientImpl::tryRecoverSession()
{
    if (relaygate::s_exiting.load())
        return false;
    boost::unique_lock<boost::mutex> lock(m_callMutex, boost::try_to_lock);
    if (!lock.owns_lock())
        return false;
    return relaygate::recoverSession();
}
