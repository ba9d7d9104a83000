// The seven operations of the dispatcher contract, as soap_serve calls them.
// Each reads its request, asks the dispatcher, and fills the response in the
// connection's context; nothing here holds a lock while the reply is written.

#include <chrono>
#include <string>

#include <loopback/PeerOwner.h>

#include "soapH.h"
#include "Relaygate.nsmap"

#include "Dispatcher.h"
#include "PayloadCheck.h"
#include "RequestScope.h"
#include "WireMessage.h"
#include "federation/FederationLink.h"

using relaygate::service::ChallengeStore;
using relaygate::service::Dispatcher;
using relaygate::service::RequestScope;
using relaygate::service::RoutedMessage;
using relaygate::service::RoutedMessagePtr;
using relaygate::service::SessionRegistry;
using relaygate::service::routedFrom;
using relaygate::service::scopeOf;
using relaygate::service::wireFrom;

namespace {

// The service's own codes in "ErrorCode"; service/README.md lists them.
enum ServiceCode {
    kAccepted = 0,
    kEmptyTopic = 20,
    kTooManyChallenges = 21,
    kUnsupportedProtocol = 22,
    kPayloadNotCarried = 23,
    kTopicTooLong = 25,
    kTooManyTopics = 26,
    kMessageIdTooLong = 27
};

// How many processes of a user that already have sessions a BeginSession
// looks at, when /proc was read too recently to be read again.
constexpr std::size_t kProcessCandidates = 16;

Dispatcher& dispatcherOf(struct soap* soap)
{
    return scopeOf(soap).dispatcher;
}

// The request waits in the registry; the connection answers it later.
int parkRequest(RequestScope& scope)
{
    scope.parked = true;
    return SOAP_STOP;
}

// When a parked request is served anyway, fixed at its first run.
RequestScope::Clock::time_point deadlineOf(RequestScope& scope, std::chrono::milliseconds hold)
{
    if (!scope.deadlineSet) {
        scope.deadline = RequestScope::Clock::now() + hold;
        scope.deadlineSet = true;
    }
    return scope.deadline;
}

// The waiter a run may park, or none once the request's time is up.
relaygate::service::WaiterPtr waiterFor(RequestScope& scope, std::chrono::milliseconds hold)
{
    if (hold.count() <= 0 || RequestScope::Clock::now() >= deadlineOf(scope, hold))
        return nullptr;
    return scope.waiter;
}

int clientFault(struct soap* soap, const char* reason)
{
    // Counted and logged, with its reason, with every other fault once the
    // answer is written.
    return soap_sender_fault(soap, reason, nullptr);
}

int serverFault(struct soap* soap, const std::string& reason)
{
    dispatcherOf(soap).log().error(reason);
    return soap_receiver_fault(soap, "the service cannot serve this request now", nullptr);
}

ns3__DispatcherErrorCodeType* errorCode(struct soap* soap, int code)
{
    ns3__DispatcherErrorCodeType* record = soap_new_ns3__DispatcherErrorCodeType(soap);
    if (record != nullptr)
        record->ErrorCode = code;
    return record;
}

int answerCode(struct soap* soap, ns3__DispatcherErrorCodeType*& slot, int code)
{
    slot = errorCode(soap, code);
    return slot != nullptr ? SOAP_OK : soap->error;
}

int unknownToken(struct soap* soap)
{
    return clientFault(soap, "unknown or expired session token");
}

// The first local subscription of a topic is answered once the cluster
// node has it, so that what another site posts there afterwards comes
// here; true when the request parks for that.
bool awaitClusterInterest(RequestScope& scope, std::uint64_t interestTicket)
{
    relaygate::federation::FederationLink* federation = scope.dispatcher.federation();
    if (federation == nullptr)
        return false;
    auto waiter = waiterFor(scope, federation->subscribeWait());
    if (!waiter ||
        !federation->whenInterestConfirmed(interestTicket,
                                           [waiter] { waiter->wake(relaygate::service::WakeReason::Ready); }))
        return false;
    scope.subscriptionMade = true;
    return true;
}

}  // namespace

int __ns1__GetAuthChallenge(struct soap* soap, _ns1__GetAuthChallenge* request,
                            _ns1__GetAuthChallengeResponse* response)
{
    Dispatcher& dispatcher = dispatcherOf(soap);
    if (request->Request == nullptr)
        return clientFault(soap, "the challenge request is missing");
    if (request->Request->Protocol != 0)
        return answerCode(soap, response->Response, kUnsupportedProtocol);
    // The client, as the kernel names it: its socket, and the process that
    // holds it, so that caps hold per process however many connections it
    // opens.  Finding the process costs a pass over /proc, so it is looked
    // for only once many challenges wait.
    RequestScope& scope = scopeOf(soap);
    ChallengeStore::Requester who;
    who.connection = scope.connectionId;
    uid_t owner = 0;
    std::string ignored;
    if (scope.peerFd >= 0 && loopback::clientSocket(scope.peerFd, owner, who.socket, ignored) &&
        dispatcher.challenges().crowded())
        who.process = dispatcher.peerProcesses().processOf(who.socket, RequestScope::Clock::now());
    std::string path;
    std::string error;
    switch (dispatcher.challenges().issue(who, path, error)) {
    case ChallengeStore::IssueResult::Issued:
        response->ChallengePath = path;
        return answerCode(soap, response->Response, kAccepted);
    case ChallengeStore::IssueResult::TooMany:
        dispatcher.throttledLog().note(relaygate::service::LogLevel::Warning, "challenge refused",
                                       "too many unanswered challenges", RequestScope::Clock::now());
        return answerCode(soap, response->Response, kTooManyChallenges);
    case ChallengeStore::IssueResult::Failed:
        break;
    }
    return serverFault(soap, "cannot issue a challenge: " + error);
}

int __ns1__BeginSession(struct soap* soap, _ns1__BeginSession* request, _ns1__BeginSessionResponse* response)
{
    Dispatcher& dispatcher = dispatcherOf(soap);
    if (request->AuthResponse == nullptr)
        return clientFault(soap, "no answer to a challenge");
    if (!dispatcher.challenges().consume(request->AuthResponse->ResponseMessage)) {
        dispatcher.throttledLog().note(relaygate::service::LogLevel::Warning, "session refused",
                                       "wrong or stale challenge answer", RequestScope::Clock::now());
        return clientFault(soap, "the challenge answer is not valid");
    }
    // The process behind the session, found once here from the kernel's
    // socket table and /proc rather than taken from the request, which a
    // client may write as it likes.
    relaygate::service::ClientProcess process;
    RequestScope& scope = scopeOf(soap);
    std::uint64_t socket = 0;
    std::string ignored;
    if (scope.peerFd >= 0 && loopback::clientSocket(scope.peerFd, process.uid, socket, ignored)) {
        const uid_t owner = process.uid;
        process = dispatcher.peerProcesses().clientProcess(owner, socket, RequestScope::Clock::now());
        // Between two passes over /proc, a process that has (or had) a
        // session is still found: a recovery comes from one.
        if (!process.known()) {
            for (const auto& candidate : dispatcher.sessions().processesOf(owner, kProcessCandidates)) {
                process = relaygate::service::PeerProcesses::confirm(candidate, socket);
                if (process.known())
                    break;
            }
            process.uid = owner;
        }
    } else {
        socket = 0;   // nothing to look for later
    }
    std::string token;
    try {
        token = dispatcher.sessions().begin(process);
    } catch (const std::exception& e) {
        return serverFault(soap, std::string("cannot begin a session: ") + e.what());
    }
    if (!process.known() && socket != 0)
        dispatcher.identifyLater(token, process.uid, socket);
    response->Response = soap_new_ns3__TokenType(soap);
    if (response->Response == nullptr)
        return soap->error;
    response->Response->Token = token;
    return SOAP_OK;
}

int __ns1__EndSession(struct soap* soap, _ns1__EndSession* request, _ns1__EndSessionResponse* response)
{
    if (request->Request == nullptr)
        return clientFault(soap, "the session token is missing");
    // Ending a session that is not known is not an error: the outcome the
    // client asked for holds either way.
    dispatcherOf(soap).sessions().end(request->Request->Token, scopeOf(soap).wakes);
    response->Response = soap_new_ns3__TokenType(soap);
    if (response->Response == nullptr)
        return soap->error;
    response->Response->Token = request->Request->Token;
    return SOAP_OK;
}

int __ns1__SendMessage(struct soap* soap, _ns1__SendMessage* request, _ns1__SendMessageResponse* response)
{
    if (request->Request == nullptr)
        return clientFault(soap, "the message is missing");
    RequestScope& scope = scopeOf(soap);
    Dispatcher& dispatcher = scope.dispatcher;
    const ns3__LocalMessageType& message = *request->Request;
    const bool carriable = message.Payload == nullptr || message.Payload->__any == nullptr ||
                           relaygate::service::isWellFormedElement(message.Payload->__any);
    auto waiter = waiterFor(scope, std::chrono::milliseconds(dispatcher.config().sendHoldMillis));
    relaygate::federation::FederationLink* federation = dispatcher.federation();
    RoutedMessage outgoing = routedFrom(message);
    // The cluster's buffer holds a send as a listener's full queue does:
    // until there is room or the hold is over (then it is dropped there).
    if (federation != nullptr && carriable && waiter &&
        federation->holdForRoom(outgoing, scope.deadline,
                                [waiter] { waiter->wake(relaygate::service::WakeReason::Ready); })) {
        if (!scope.heldForCluster) {
            scope.heldForCluster = true;
            federation->countHeldSend();
        }
        return parkRequest(scope);
    }
    RoutedMessagePtr routed;
    switch (dispatcher.sessions().send(message.Token, std::move(outgoing), carriable, waiter, scope.wakes,
                                       federation != nullptr ? &routed : nullptr)) {
    case SessionRegistry::Result::Ok:
        // Once to the cluster as well; a repeat (below) went there when it
        // first came.
        if (federation != nullptr && routed)
            federation->publish(*routed);
        return answerCode(soap, response->Response, kAccepted);
    case SessionRegistry::Result::Duplicate:   // routed when it first came
        return answerCode(soap, response->Response, kAccepted);
    case SessionRegistry::Result::Held:
        if (!scope.heldBefore) {
            scope.heldBefore = true;
            dispatcher.sessions().countHeldSend();
        }
        return parkRequest(scope);
    case SessionRegistry::Result::EmptyTopic:
        return answerCode(soap, response->Response, kEmptyTopic);
    case SessionRegistry::Result::TopicTooLong:
        return answerCode(soap, response->Response, kTopicTooLong);
    case SessionRegistry::Result::MessageIdTooLong:
        return answerCode(soap, response->Response, kMessageIdTooLong);
    case SessionRegistry::Result::Refused:
        dispatcher.throttledLog().note(relaygate::service::LogLevel::Warning, "message refused",
                                       "its payload would not reach receivers unchanged", RequestScope::Clock::now());
        return answerCode(soap, response->Response, kPayloadNotCarried);
    case SessionRegistry::Result::TooManyTopics:
    case SessionRegistry::Result::UnknownToken:
    case SessionRegistry::Result::EndedToken:
        break;
    }
    return unknownToken(soap);
}

int __ns1__GetMessage(struct soap* soap, _ns1__GetMessage* request, _ns1__GetMessageResponse* response)
{
    if (request->Request == nullptr)
        return clientFault(soap, "the session token is missing");
    RequestScope& scope = scopeOf(soap);
    Dispatcher& dispatcher = scope.dispatcher;
    RoutedMessagePtr message;
    auto waiter = waiterFor(scope, std::chrono::seconds(dispatcher.config().pollHoldSeconds));
    switch (dispatcher.sessions().poll(request->Request->Token, waiter, message, scope.wakes)) {
    case SessionRegistry::PollResult::UnknownToken:
        return unknownToken(soap);
    case SessionRegistry::PollResult::Parked:
        scope.parkedPoll = true;
        scope.pollToken = request->Request->Token;
        scope.soapVersion = soap->version;
        scope.keepAlive = soap->keep_alive != 0;
        return parkRequest(scope);
    case SessionRegistry::PollResult::Empty:
        response->Response = nullptr;
        return SOAP_OK;
    case SessionRegistry::PollResult::Message:
        break;
    }
    // Put back if the answer cannot be written.
    scope.handedOut = message;
    scope.handedOutToken = request->Request->Token;
    response->Response = wireFrom(soap, *message);
    if (response->Response == nullptr)
        return soap->error != SOAP_OK ? soap->error : SOAP_EOM;
    return SOAP_OK;
}

int __ns1__SubscribeTopic(struct soap* soap, _ns1__SubscribeTopic* request,
                          _ns1__SubscribeTopicResponse* response)
{
    if (request->Request == nullptr)
        return clientFault(soap, "the subscription is missing");
    RequestScope& scope = scopeOf(soap);
    // Served again once the cluster has the subscription, or its time is up.
    if (scope.subscriptionMade)
        return answerCode(soap, response->Response, kAccepted);
    std::uint64_t interestTicket = 0;
    switch (scope.dispatcher.sessions().subscribe(request->Request->Token, request->Request->Topic, &interestTicket)) {
    case SessionRegistry::Result::Ok:
        if (interestTicket != 0 && awaitClusterInterest(scope, interestTicket))
            return parkRequest(scope);
        return answerCode(soap, response->Response, kAccepted);
    case SessionRegistry::Result::EmptyTopic:
        return answerCode(soap, response->Response, kEmptyTopic);
    case SessionRegistry::Result::TopicTooLong:
        return answerCode(soap, response->Response, kTopicTooLong);
    case SessionRegistry::Result::TooManyTopics:
        return answerCode(soap, response->Response, kTooManyTopics);
    case SessionRegistry::Result::UnknownToken:
    case SessionRegistry::Result::EndedToken:
    case SessionRegistry::Result::Refused:
    case SessionRegistry::Result::MessageIdTooLong:
    case SessionRegistry::Result::Duplicate:
    case SessionRegistry::Result::Held:
        break;
    }
    return unknownToken(soap);
}

int __ns1__UnsubscribeTopic(struct soap* soap, _ns1__UnsubscribeTopic* request,
                            _ns1__UnsubscribeTopicResponse* response)
{
    if (request->Request == nullptr)
        return clientFault(soap, "the subscription is missing");
    switch (dispatcherOf(soap).sessions().unsubscribe(request->Request->Token, request->Request->Topic)) {
    case SessionRegistry::Result::Ok:
    case SessionRegistry::Result::EndedToken:   // its subscriptions ended with it
        return answerCode(soap, response->Response, kAccepted);
    case SessionRegistry::Result::EmptyTopic:
        return answerCode(soap, response->Response, kEmptyTopic);
    case SessionRegistry::Result::TopicTooLong:
        return answerCode(soap, response->Response, kTopicTooLong);
    case SessionRegistry::Result::UnknownToken:
    case SessionRegistry::Result::Refused:
    case SessionRegistry::Result::TooManyTopics:
    case SessionRegistry::Result::MessageIdTooLong:
    case SessionRegistry::Result::Duplicate:
    case SessionRegistry::Result::Held:
        break;
    }
    return unknownToken(soap);
}
