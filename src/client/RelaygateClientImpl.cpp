#include "client/RelaygateClientImpl.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/locks.hpp>

#include <ombrix/LocalMessage.h>

#include <relaygate/Singleton.h>

#include "client/ProcessState.h"
#include "client/RelaygateBootstrap.h"
#include "client/RelaygateContext.h"
#include "client/SessionRecovery.h"
#include "mapping/MessageMapping.h"
#include "protocol/DispatcherCalls.h"
#include "protocol/SoapContext.h"
#include "protocol/StaleConnection.h"
#include "receiver/RelaygateReceiver.h"

namespace {

const int kAttempts = 2;
const int kFailure = MessageDispatcher::LibraryFailure;

bool sessionLost(int status)
{
    return status == SOAP_CLI_FAULT || status == SOAP_TCP_ERROR;
}

// The result of a call that failed with a status other than a lost session:
// the service's code when the answer held one.  A code of 0 would report a
// failed call as a success, so it gives 10 as well.
int failureResult(bool hasResponse, int errorCode)
{
    return hasResponse && errorCode != 0 ? errorCode : kFailure;
}

_RelaygateBootstrap* bootstrap()
{
    return Singleton<_RelaygateBootstrap>::instance();
}

_RelaygateReceiver* receiver()
{
    return Singleton<_RelaygateReceiver>::instance();
}

}  // namespace

namespace {

// Cleared when the dispatcher is destroyed at exit, so that a receiver
// thread the host left running does not recover through a dead object.
std::atomic<bool> s_dispatcherAlive(false);

}  // namespace

RelaygateClientImpl::RelaygateClientImpl() : m_soap(nullptr)
{
    s_dispatcherAlive.store(true);
}

RelaygateClientImpl::~RelaygateClientImpl()
{
    s_dispatcherAlive.store(false);
}

void RelaygateClientImpl::setContext(boost::shared_ptr<RelaygateContext> context)
{
    m_context = std::move(context);
}

void RelaygateClientImpl::setSoap(struct soap* soap)
{
    m_soap = soap;
}

MessageDispatcher::ErrorCode RelaygateClientImpl::postMessage(boost::shared_ptr<LocalMessage> message)
{
    if (!message)
        return LibraryFailure;

    boost::unique_lock<boost::mutex> lock(m_callMutex, boost::defer_lock);
    if (!lockForPost(lock))
        return LibraryFailure;
    if (bootstrap()->connect() != 0)
        return LibraryFailure;

    int result = kFailure;
    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        relaygate::waitWhileRecovering();
        Answer answer;
        int status = sendMessageOnce(message, answer);
        if (sessionLost(status)) {
            relaygate::recoverSession();
            result = kFailure;
            continue;
        }
        // A refusal in a normal answer (an empty topic, a payload that
        // cannot travel, a request too large) is the service's code.
        result = status == SOAP_OK ? (answer.hasResponse ? answer.errorCode : 0)
                                   : failureResult(answer.hasResponse, answer.errorCode);
        break;
    }
    return static_cast<ErrorCode>(result);
}

bool RelaygateClientImpl::lockForPost(boost::unique_lock<boost::mutex>& lock)
{
    if (!_RelaygateReceiver::onReceiverThread()) {
        lock.lock();
        return true;
    }
    // A sink that posts (a reply, say) runs inside a delivery.  If the
    // client lock's holder waits for that delivery to end, waiting for the
    // lock here would never end: give up with 10 instead.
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
    if (m_soap == nullptr || !m_context)
        return SOAP_NULL;

    boost::shared_ptr<ns3__LocalMessageType> wire;
    try {
        wire = toWireMessage(message, m_context->getToken(), m_soap);
    } catch (...) {
        // The host's payload could not be serialised: nothing is sent, and
        // it is no lost session either.
        relaygate::releaseCallMemory(m_soap);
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
        return LibraryFailure;
    // Refused before anything is sent, a connection set-up included.
    if (topic.empty())
        return LibraryFailure;

    boost::unique_lock<boost::mutex> lock(m_callMutex);
    _RelaygateReceiver* table = receiver();
    if (table->hasTopic(topic)) {
        table->addSink(sink, topic);
        return Success;
    }
    relaygate::waitWhileRecovering();
    int result = subscribeTopic(topic);
    if (result == 0)
        table->addSink(sink, topic);
    return static_cast<ErrorCode>(result);
}

int RelaygateClientImpl::subscribeTopic(std::string topic)
{
    if (bootstrap()->connect() != 0)
        return kFailure;
    if (topic.empty())
        return kFailure;

    for (int attempt = 1; attempt <= kAttempts; ++attempt) {
        Answer answer;
        int status = subscribeTopicOnce(topic, answer);
        if (sessionLost(status)) {
            relaygate::recoverSession();
            continue;
        }
        return status == SOAP_OK ? (answer.hasResponse ? answer.errorCode : 0)
                                 : failureResult(answer.hasResponse, answer.errorCode);
    }
    return kFailure;
}

int RelaygateClientImpl::subscribeTopicOnce(const std::string& topic, Answer& answer)
{
    answer = Answer();
    if (m_soap == nullptr || !m_context)
        return SOAP_NULL;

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
    relaygate::releaseCallMemory(m_soap);
    return status;
}

MessageDispatcher::ErrorCode RelaygateClientImpl::removeSubscriber(IMessageSink* sink, const std::string& topic)
{
    // From inside onMessage the join of the receiver thread would wait for
    // the calling thread itself.
    if (_RelaygateReceiver::onReceiverThread())
        return LibraryFailure;

    boost::lock_guard<boost::mutex> lock(m_callMutex);
    _RelaygateBootstrap* connection = bootstrap();
    if (connection->connect() != 0 || m_soap == nullptr || !m_context)
        return LibraryFailure;
    relaygate::waitWhileRecovering();

    bool topicEmptied = false;
    std::vector<std::string> emptiedTopics;
    bool tableEmpty = receiver()->removeSink(sink, topic, topicEmptied, emptiedTopics);

    int result = 0;
    bool recovered = false;
    if (topicEmptied) {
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
            if (sessionLost(status)) {
                relaygate::recoverSession();
                recovered = true;
                result = kFailure;
            } else if (status != SOAP_OK || response.Response == nullptr) {
                result = kFailure;
            } else if (response.Response->ErrorCode != 0) {
                result = response.Response->ErrorCode;
            }
        }
        relaygate::releaseCallMemory(m_soap);
    }

    if (tableEmpty) {
        // A recovery in the loop opened a new session; end it too rather
        // than leave it to the service's idle expiry.
        if (recovered)
            connection->endSession();
        connection->disconnect();
    }
    return static_cast<ErrorCode>(result);
}

bool RelaygateClientImpl::tryRecoverSession()
{
    if (!s_dispatcherAlive.load())
        return false;
    boost::unique_lock<boost::mutex> lock(m_callMutex, boost::try_to_lock);
    if (!lock.owns_lock())
        return false;
    relaygate::recoverSession();
    return true;
}
