#ifndef RELAYGATE_TESTS_PROTOCOL_CALL_FIXTURE_H
#define RELAYGATE_TESTS_PROTOCOL_CALL_FIXTURE_H

// Calls any of the seven operations on a fresh dispatcher context against
// the scripted peer, so that tables of cases can name the operation.

#include "ScriptedPeer.h"
#include "protocol/DispatcherCalls.h"
#include "protocol/SoapContext.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace relaygate {
namespace testing {

enum class Operation { GetAuthChallenge, BeginSession, EndSession, SendMessage, GetMessage, SubscribeTopic, UnsubscribeTopic };

const char* operationName(Operation operation);
std::ostream& operator<<(std::ostream& out, Operation operation);

// One filled request per operation; all caller-owned.
struct Requests {
    Requests();

    ns3__AuthChallengeType challenge;
    ns3__TokenType token;
    ns3__AuthResponseType answer;
    ns3__LocalMessageType message;
    _ns3__LocalMessageType_Payload payload;
    ns3__SubscriptionType subscription;
    int deliveryMode = 2;
    std::string sessionId = "session-7";

    _ns1__GetAuthChallenge getAuthChallenge;
    _ns1__BeginSession beginSession;
    _ns1__EndSession endSession;
    _ns1__SendMessage sendMessage;
    _ns1__GetMessage getMessage;
    _ns1__SubscribeTopic subscribeTopic;
    _ns1__UnsubscribeTopic unsubscribeTopic;
};

struct Responses {
    _ns1__GetAuthChallengeResponse getAuthChallenge;
    _ns1__BeginSessionResponse beginSession;
    EndSessionAck endSession;
    _ns1__SendMessageResponse sendMessage;
    _ns1__GetMessageResponse getMessage;
    _ns1__SubscribeTopicResponse subscribeTopic;
    _ns1__UnsubscribeTopicResponse unsubscribeTopic;
};

// Makes the call with the matching request and response (or a null
// response when `withResponse` is false).
int invoke(struct soap* soap, const char* endpoint, Operation operation, Requests& requests, Responses& responses,
           bool withResponse = true);

// A context with the library's settings, a peer and generous time limits so
// that a fault in the code under test fails the test instead of hanging it.
class CallFixture : public ::testing::Test {
protected:
    CallFixture();
    ~CallFixture() override;

    int call(Operation operation, bool withResponse = true);

    ScriptedPeer peer;
    struct soap* soap = nullptr;
    Requests requests;
    Responses responses;
};

}  // namespace testing
}  // namespace relaygate

#endif
