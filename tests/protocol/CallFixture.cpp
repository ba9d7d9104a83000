/*
 * Lets a test choose an operation at run time and turns that choice into one gSOAP client call.
 * Requests wires its wrapper structs to its own members, invoke picks the call function with the
 * matching request and response, and CallFixture::call supplies the fixture's context, endpoint,
 * requests and responses. The wrappers hold plain pointers, so a Requests object has to outlive
 * the calls made with it.
 */
#include "CallFixture.h"

namespace relaygate {
namespace testing {

const char* operationName(Operation operation)
{
    switch (operation) {
    case Operation::GetAuthChallenge: return "GetAuthChallenge";
    case Operation::BeginSession: return "BeginSession";
    case Operation::EndSession: return "EndSession";
    case Operation::SendMessage: return "SendMessage";
    case Operation::GetMessage: return "GetMessage";
    case Operation::SubscribeTopic: return "SubscribeTopic";
    case Operation::UnsubscribeTopic: return "UnsubscribeTopic";
    }
    // Reached only for a value outside the enumerators, since the switch has no default.
    return "?";
}

std::ostream& operator<<(std::ostream& out, Operation operation)
{
    return out << operationName(operation);
}

// BeginSession, EndSession and GetMessage share the one token member, and both topic operations
// share subscription, so a change to either shows in several requests. A member-wise copy would
// still point into the object it was copied from.
Requests::Requests()
{
    challenge.Protocol = 0;
    token.Token = "token-1";
    answer.ResponseMessage = "secret-word";
    message.Token = "token-1";
    message.Topic = "weather";
    message.ReplyTopic = "weather.reply";
    message.Type = "forecast";
    message.Priority = 4;
    message.DeliveryMode = &deliveryMode;
    message.SessionId = &sessionId;
    message.MessageId = "message-9";
    // The cast only satisfies the char pointer type; the literal must not be written to. It is
    // finished XML, so its entity goes out as it stands.
    payload.__any = const_cast<char*>("<p:Forecast xmlns:p=\"urn:payload\">rain &amp; wind</p:Forecast>");
    message.Payload = &payload;
    subscription.Token = "token-1";
    subscription.Topic = "weather";

    getAuthChallenge.Request = &challenge;
    beginSession.Request = &token;
    beginSession.AuthResponse = &answer;
    endSession.Request = &token;
    sendMessage.Request = &message;
    getMessage.Request = &token;
    subscribeTopic.Request = &subscription;
    unsubscribeTopic.Request = &subscription;
}

int invoke(struct soap* soap, const char* endpoint, Operation operation, Requests& q, Responses& r,
           bool withResponse)
{
    switch (operation) {
    case Operation::GetAuthChallenge:
        return soap_call___ns1__GetAuthChallenge(soap, endpoint, &q.getAuthChallenge,
                                                 withResponse ? &r.getAuthChallenge : nullptr);
    case Operation::BeginSession:
        return soap_call___ns1__BeginSession(soap, endpoint, &q.beginSession, withResponse ? &r.beginSession : nullptr);
    case Operation::EndSession:
        return soap_call___ns1__EndSession(soap, endpoint, &q.endSession, withResponse ? &r.endSession : nullptr);
    case Operation::SendMessage:
        return soap_call___ns1__SendMessage(soap, endpoint, &q.sendMessage, withResponse ? &r.sendMessage : nullptr);
    case Operation::GetMessage:
        return soap_call___ns1__GetMessage(soap, endpoint, &q.getMessage, withResponse ? &r.getMessage : nullptr);
    case Operation::SubscribeTopic:
        return soap_call___ns1__SubscribeTopic(soap, endpoint, &q.subscribeTopic,
                                               withResponse ? &r.subscribeTopic : nullptr);
    case Operation::UnsubscribeTopic:
        return soap_call___ns1__UnsubscribeTopic(soap, endpoint, &q.unsubscribeTopic,
                                                 withResponse ? &r.unsubscribeTopic : nullptr);
    }
    return SOAP_ERR;
}

CallFixture::CallFixture() : soap(newDispatcherContext())
{
    setCallLimits(soap, 10, 20);
}

// The body runs before any member is destroyed, so the context goes while the peer still exists.
CallFixture::~CallFixture()
{
    freeDispatcherContext(soap);
}

int CallFixture::call(Operation operation, bool withResponse)
{
    return invoke(soap, peer.endpoint().c_str(), operation, requests, responses, withResponse);
}

}  // namespace testing
}  // namespace relaygate
