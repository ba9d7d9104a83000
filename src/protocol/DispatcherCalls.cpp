/*
 * Sends each operation of the contract down one shared path: a constant table holds the
 * operation's action, tags, writer and reader, and templates do the rest. Each soap_call function
 * passes its table and pointers to call(), which refuses a null context or request, wraps the rest
 * in a WireOperation and hands that to performCall. The CallOperation interface hides the message
 * types from performCall, so a further operation of the same shape takes a table and a thin
 * function, with no change to the templates.
 */
#include "protocol/DispatcherCalls.h"

#include "ContractNamespaces.h"
#include "protocol/CallProcedure.h"

namespace {

using relaygate::CallOperation;

// The wire side of one operation: its action, the request element's
// writer and the response element's reader, all from the contract's
// generated code.
template <class Request, class Response>
struct OperationWire {
    const char* action;
    const char* requestTag;
    // Must be the SOAP_TYPE number of Request. It is a plain int, so the compiler catches a writer
    // or reader of the wrong type here, but not a wrong number or tag.
    int requestType;
    int (*writer)(struct soap*, const char*, int, const Request*, const char*);
    const char* responseTag;   // null: the reply is only checked
    Response* (*reader)(struct soap*, const char*, Response*, const char*);
};

// Adapts one table and a pair of typed pointers to CallOperation. It owns none of them and holds
// the table by reference, so table, request and response must outlive it.
template <class Request, class Response>
class WireOperation : public CallOperation {
public:
    WireOperation(const OperationWire<Request, Response>& wire, const Request* request, Response* response)
        : m_wire(wire), m_request(request), m_response(response)
    {
    }

    const char* soapAction() const override { return m_wire.action; }

    void markRequest(struct soap* soap) const override
    {
        // soap_reference returns nonzero when the request's members need no walk, for instance
        // because it was marked before; otherwise soap_serialize marks what the request points to.
        if (!soap_reference(soap, m_request, m_wire.requestType))
            m_request->soap_serialize(soap);
    }

    int writeRequest(struct soap* soap) const override
    {
        return m_wire.writer(soap, m_wire.requestTag, 0, m_request, "");
    }

    bool wantsResponse() const override { return m_response != nullptr; }

    // Dereferences the response for ordinary records, so it may be called only when
    // wantsResponse() is true.
    void resetResponse(struct soap* soap) override { resetRecord(soap, m_response); }

    int readResponseElement(struct soap* soap) override
    {
        // Nothing is consumed in this case: the reply's element is still unread when this returns.
        if (m_wire.reader == nullptr)
            return SOAP_OK;
        // A null result with no error set would otherwise come back as SOAP_OK with the response
        // unfilled. An error that the reader did set is kept, since it says more.
        if (m_wire.reader(soap, m_wire.responseTag, m_response, nullptr) == nullptr && soap->error == SOAP_OK)
            soap->error = SOAP_TAG_MISMATCH;
        return soap->error;
    }

private:
    template <class Record>
    static void resetRecord(struct soap* soap, Record* record)
    {
        record->soap_default(soap);
    }
    // EndSessionAck has no soap_default, so the template above would not compile for it; overload
    // resolution prefers this non-template when both match equally well.
    static void resetRecord(struct soap*, EndSessionAck*) {}

    const OperationWire<Request, Response>& m_wire;
    const Request* m_request;
    Response* m_response;
};

template <class Request, class Response>
int call(struct soap* soap, const char* endpoint, const OperationWire<Request, Response>& wire,
         const Request* request, Response* response)
{
    if (soap == nullptr)
        return SOAP_ERR;
    if (request == nullptr)
        return soap->error = SOAP_ERR;   // nothing to send; the connection is left alone
    WireOperation<Request, Response> operation(wire, request, response);
    return relaygate::performCall(soap, endpoint, operation);
}

// The action is stored whole because its form varies: this one is urn:#GetAuthChallenge, while
// EndSession's is the service namespace followed by /EndSession, so the request tag alone does not
// give it.
const OperationWire<_ns1__GetAuthChallenge, _ns1__GetAuthChallengeResponse> kGetAuthChallenge = {
    "urn:#GetAuthChallenge", "ns1:GetAuthChallenge", SOAP_TYPE__ns1__GetAuthChallenge,
    soap_out__ns1__GetAuthChallenge, "ns1:GetAuthChallengeResponse", soap_in__ns1__GetAuthChallengeResponse};

const OperationWire<_ns1__BeginSession, _ns1__BeginSessionResponse> kBeginSession = {
    "urn:#BeginSession", "ns1:BeginSession", SOAP_TYPE__ns1__BeginSession,
    soap_out__ns1__BeginSession, "ns1:BeginSessionResponse", soap_in__ns1__BeginSessionResponse};

// The namespace macro must expand to a string literal, since it is joined to the suffix at compile
// time.
const OperationWire<_ns1__EndSession, EndSessionAck> kEndSession = {
    RELAYGATE_SERVICE_NAMESPACE "/EndSession", "ns1:EndSession", SOAP_TYPE__ns1__EndSession,
    soap_out__ns1__EndSession, nullptr, nullptr};

const OperationWire<_ns1__SendMessage, _ns1__SendMessageResponse> kSendMessage = {
    RELAYGATE_SERVICE_NAMESPACE "/SendMessage", "ns1:SendMessage", SOAP_TYPE__ns1__SendMessage,
    soap_out__ns1__SendMessage, "ns1:SendMessageResponse", soap_in__ns1__SendMessageResponse};

const OperationWire<_ns1__GetMessage, _ns1__GetMessageResponse> kGetMessage = {
    RELAYGATE_SERVICE_NAMESPACE "/GetMessage", "ns1:GetMessage", SOAP_TYPE__ns1__GetMessage,
    soap_out__ns1__GetMessage, "ns1:GetMessageResponse", soap_in__ns1__GetMessageResponse};

const OperationWire<_ns1__SubscribeTopic, _ns1__SubscribeTopicResponse> kSubscribeTopic = {
    RELAYGATE_SERVICE_NAMESPACE "/SubscribeTopic", "ns1:SubscribeTopic", SOAP_TYPE__ns1__SubscribeTopic,
    soap_out__ns1__SubscribeTopic, "ns1:SubscribeTopicResponse", soap_in__ns1__SubscribeTopicResponse};

const OperationWire<_ns1__UnsubscribeTopic, _ns1__UnsubscribeTopicResponse> kUnsubscribeTopic = {
    "urn:#UnsubscribeTopic", "ns1:UnsubscribeTopic", SOAP_TYPE__ns1__UnsubscribeTopic,
    soap_out__ns1__UnsubscribeTopic, "ns1:UnsubscribeTopicResponse", soap_in__ns1__UnsubscribeTopicResponse};

}  // namespace

int soap_call___ns1__GetAuthChallenge(struct soap* soap, const char* endpoint, const _ns1__GetAuthChallenge* request,
                                      _ns1__GetAuthChallengeResponse* response)
{
    return call(soap, endpoint, kGetAuthChallenge, request, response);
}

int soap_call___ns1__BeginSession(struct soap* soap, const char* endpoint, const _ns1__BeginSession* request,
                                  _ns1__BeginSessionResponse* response)
{
    return call(soap, endpoint, kBeginSession, request, response);
}

// A non-null response makes wantsResponse() true here as elsewhere, yet the record is never
// written: its reset is empty and its table has no reader.
int soap_call___ns1__EndSession(struct soap* soap, const char* endpoint, const _ns1__EndSession* request,
                                EndSessionAck* response)
{
    return call(soap, endpoint, kEndSession, request, response);
}

int soap_call___ns1__SendMessage(struct soap* soap, const char* endpoint, const _ns1__SendMessage* request,
                                 _ns1__SendMessageResponse* response)
{
    return call(soap, endpoint, kSendMessage, request, response);
}

int soap_call___ns1__GetMessage(struct soap* soap, const char* endpoint, const _ns1__GetMessage* request,
                                _ns1__GetMessageResponse* response)
{
    return call(soap, endpoint, kGetMessage, request, response);
}

int soap_call___ns1__SubscribeTopic(struct soap* soap, const char* endpoint, const _ns1__SubscribeTopic* request,
                                    _ns1__SubscribeTopicResponse* response)
{
    return call(soap, endpoint, kSubscribeTopic, request, response);
}

int soap_call___ns1__UnsubscribeTopic(struct soap* soap, const char* endpoint,
                                      const _ns1__UnsubscribeTopic* request,
                                      _ns1__UnsubscribeTopicResponse* response)
{
    return call(soap, endpoint, kUnsubscribeTopic, request, response);
}
