// Input: one byte that picks the operation, then the service's whole reply
// (HTTP head and body).  The call must end with some status, and whatever
// it put into the response must be readable.

#include <cstddef>
#include <cstdint>
#include <string>

#include "FuzzedReply.h"

namespace {

using relaygate::fuzz::touch;

// The request side of all seven operations, with fixed contents, so that the fuzz input varies
// only the operation and the reply. The requests hold pointers to sibling members, so a copied
// Calls would still point into the object it was copied from.
struct Calls {
    ns3__AuthChallengeType challenge;
    ns3__TokenType token;
    ns3__AuthResponseType answer;
    ns3__LocalMessageType message;
    ns3__SubscriptionType subscription;
    _ns1__GetAuthChallenge getAuthChallenge;
    _ns1__BeginSession beginSession;
    _ns1__EndSession endSession;
    _ns1__SendMessage sendMessage;
    _ns1__GetMessage getMessage;
    _ns1__SubscribeTopic subscribeTopic;
    _ns1__UnsubscribeTopic unsubscribeTopic;

    Calls()
    {
        token.Token = "token";
        answer.ResponseMessage = "answer";
        message.Token = "token";
        message.Topic = "topic";
        message.MessageId = "id";
        subscription.Token = "token";
        subscription.Topic = "topic";
        getAuthChallenge.Request = &challenge;
        beginSession.Request = &token;
        beginSession.AuthResponse = &answer;
        endSession.Request = &token;
        sendMessage.Request = &message;
        getMessage.Request = &token;
        subscribeTopic.Request = &subscription;
        unsubscribeTopic.Request = &subscription;
    }
};

// Reads the code through its pointer, so that a bad pointer left by the reply parser shows up as a
// faulty read. The result has no meaning beyond depending on what was read; null is a valid
// outcome and gives 1.
std::size_t touchCode(const ns3__DispatcherErrorCodeType* code)
{
    return code == nullptr ? 1 : static_cast<std::size_t>(code->ErrorCode);
}

// Reads every string and number of a received message that this harness checks. The delivery mode,
// session id and payload are held by pointer and may be null, so each is tested before it is
// followed.
std::size_t touchMessage(const ns3__LocalMessageType* m)
{
    if (m == nullptr)
        return 1;
    std::size_t sum = touch(m->Token) + touch(m->Topic) + touch(m->ReplyTopic) + touch(m->Type) + touch(m->MessageId) +
                      static_cast<std::size_t>(m->Priority);
    if (m->DeliveryMode != nullptr)
        sum += static_cast<std::size_t>(*m->DeliveryMode);
    if (m->SessionId != nullptr)
        sum += touch(*m->SessionId);
    if (m->Payload != nullptr)
        sum += touch(m->Payload->__any);
    return sum;
}

// Being volatile, it forces the final store to happen, which keeps the compiler from dropping the
// reads whose sum ends up here.
volatile std::size_t g_sink;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    // Both objects are built on the first run and reused by the later ones, which saves setting
    // them up for each input.
    static relaygate::fuzz::FuzzedReply reply;
    static Calls calls;
    // An empty input has no byte to pick the operation; a single byte is enough and stands for an
    // empty reply.
    if (size < 1)
        return 0;
    if (!reply.prepare(std::string(reinterpret_cast<const char*>(data) + 1, size - 1)))
        return 0;
    struct soap* soap = reply.soap();
    const char* endpoint = reply.endpoint();
    std::size_t sum = 0;
    // The remainder spreads all byte values over the seven operations: byte 9 gives 2, EndSession,
    // and a remainder of 6 falls to default, UnsubscribeTopic.
    switch (data[0] % 7) {
    case 0: {
        _ns1__GetAuthChallengeResponse response;
        // The response is read whatever status comes back, because a call that fails partway may
        // already have filled some of it.
        sum = static_cast<std::size_t>(soap_call___ns1__GetAuthChallenge(soap, endpoint, &calls.getAuthChallenge, &response));
        sum += touchCode(response.Response) + touch(response.ChallengePath);
        break;
    }
    case 1: {
        _ns1__BeginSessionResponse response;
        sum = static_cast<std::size_t>(soap_call___ns1__BeginSession(soap, endpoint, &calls.beginSession, &response));
        if (response.Response != nullptr)
            sum += touch(response.Response->Token);
        break;
    }
    case 2: {
        // Only the status is taken from this call; nothing in the acknowledgement is read.
        EndSessionAck ack;
        sum = static_cast<std::size_t>(soap_call___ns1__EndSession(soap, endpoint, &calls.endSession, &ack));
        break;
    }
    case 3: {
        _ns1__SendMessageResponse response;
        sum = static_cast<std::size_t>(soap_call___ns1__SendMessage(soap, endpoint, &calls.sendMessage, &response));
        sum += touchCode(response.Response);
        break;
    }
    case 4: {
        _ns1__GetMessageResponse response;
        sum = static_cast<std::size_t>(soap_call___ns1__GetMessage(soap, endpoint, &calls.getMessage, &response));
        sum += touchMessage(response.Response);
        break;
    }
    case 5: {
        _ns1__SubscribeTopicResponse response;
        sum = static_cast<std::size_t>(soap_call___ns1__SubscribeTopic(soap, endpoint, &calls.subscribeTopic, &response));
        sum += touchCode(response.Response);
        break;
    }
    default: {
        _ns1__UnsubscribeTopicResponse response;
        sum = static_cast<std::size_t>(
            soap_call___ns1__UnsubscribeTopic(soap, endpoint, &calls.unsubscribeTopic, &response));
        sum += touchCode(response.Response);
        break;
    }
    }
    g_sink = sum;
    // This comes after the last read of a response, since what the response points to may belong
    // to the soap context.
    reply.finish();
    return 0;
}
