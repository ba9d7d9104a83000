#include "SoapEngine.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "soapH.h"

#include "RequestScope.h"
#include "WireMessage.h"
#include "codec/AnswerWriter.h"
#include "codec/EnvelopeReader.h"
#include "codec/SoapModes.h"

namespace relaygate {
namespace service {

namespace {

constexpr soap_mode kInputMode = kServiceInputMode;
constexpr soap_mode kOutputMode = kServiceOutputMode;

int keepSocket(struct soap*, SOAP_SOCKET)
{
    return SOAP_OK;   // the connection owns its socket
}

int keepSocketOpen(struct soap*, SOAP_SOCKET, int)
{
    return SOAP_OK;
}

// Writes `record` as the body of a response, as the generated server code
// would after an operation returned.
template <class Response>
int writeResponse(struct soap* soap, Response& record, const char* tag)
{
    soap->encodingStyle = nullptr;
    soap_serializeheader(soap);
    record.soap_serialize(soap);
    if (soap_begin_count(soap) || soap_end_count(soap) || soap_response(soap, SOAP_OK) ||
        soap_envelope_begin_out(soap) || soap_putheader(soap) || soap_body_begin_out(soap) ||
        record.soap_put(soap, tag, "") || soap_body_end_out(soap) || soap_envelope_end_out(soap) ||
        soap_end_send(soap))
        return soap->error;
    return SOAP_OK;
}

template <class Response>
int writeCodeAnswer(struct soap* soap, const char* tag, int code)
{
    Response record;
    record.soap_default(soap);
    record.Response = soap_new_ns3__DispatcherErrorCodeType(soap);
    if (record.Response == nullptr)
        return soap->error;
    record.Response->ErrorCode = code;
    return writeResponse(soap, record, tag);
}

bool endsWith(std::string_view text, std::string_view suffix)
{
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

struct SoapEngine::Io {
    std::string_view input;
    std::size_t position = 0;
    std::string* output = nullptr;
    RequestScope* scope = nullptr;
};

RequestScope& scopeOf(struct soap* soap)
{
    return *static_cast<SoapEngine::Io*>(soap->user)->scope;
}

SoapEngine::SoapEngine(std::size_t maxRequestBytes, Codec codec)
    : m_codec(codec), m_request(std::make_unique<ContractRequest>()), m_soap(nullptr)
{
    m_soap = soap_new2(kInputMode, kOutputMode);
    if (m_soap == nullptr)
        throw std::bad_alloc();
    soap_set_namespaces(m_soap, namespaces);
    m_soap->frecv = &SoapEngine::receive;
    m_soap->fsend = &SoapEngine::send;
    m_soap->fclosesocket = &keepSocket;
    m_soap->fshutdownsocket = &keepSocketOpen;
    m_soap->socket = SOAP_INVALID_SOCKET;
    // Neither standard input nor output: answers start with an HTTP status
    // line, not the CGI "Status:" header.
    m_soap->recvfd = -1;
    m_soap->sendfd = -1;
    m_soap->recv_maxlength = static_cast<ULONG64>(maxRequestBytes + kServiceHeadAllowance);
    m_soap->maxlevel = kServiceMaxNesting;
}

SoapEngine::~SoapEngine()
{
    soap_destroy(m_soap);
    soap_end(m_soap);
    soap_free(m_soap);
}

std::size_t SoapEngine::receive(struct soap* soap, char* buffer, std::size_t length)
{
    Io& io = *static_cast<Io*>(soap->user);
    std::size_t count = std::min(length, io.input.size() - io.position);
    std::memcpy(buffer, io.input.data() + io.position, count);
    io.position += count;
    return count;
}

int SoapEngine::send(struct soap* soap, const char* data, std::size_t length)
{
    Io& io = *static_cast<Io*>(soap->user);
    io.output->append(data, length);
    return SOAP_OK;
}

void SoapEngine::prepare(Io& io)
{
    m_soap->user = &io;
    io.output->clear();
    // Each request is read from its own bytes: nothing of the last one
    // stays buffered, and HTTP/1.1 keeps the connection unless the head
    // says otherwise.
    m_soap->buflen = m_soap->bufidx = 0;
    m_soap->keep_alive = 1;
    // gSOAP falls back to the input's transfer mode after a stored answer
    // (and would then write every answer twice, once to count it).
    m_soap->imode = kInputMode;
    m_soap->omode = kOutputMode;
    m_soap->error = SOAP_OK;
}

SoapEngine::Outcome SoapEngine::serve(std::string_view request, RequestScope& scope, std::string& response)
{
    Io io;
    io.input = request;
    io.output = &response;
    io.scope = &scope;
    prepare(io);
    scope.beginRun();

    Outcome outcome;
    // gSOAP refuses what is longer than it reads; so is it left to refuse.
    if (m_codec == Codec::Fast && request.size() <= m_soap->recv_maxlength && readContractRequest(request, *m_request) &&
        serveContractRequest(scope, response, outcome)) {
        m_soap->user = nullptr;
        return outcome;
    }
    if (soap_begin_serve(m_soap) == SOAP_OK) {
        if (soap_serve_request(m_soap) != SOAP_OK && m_soap->error < SOAP_STOP)
            soap_send_fault(m_soap);
    } else if (m_soap->error >= SOAP_STOP && response.empty()) {
        // A body that is no SOAP envelope leaves gSOAP with the HTTP
        // method as its status and no answer; the client gets a fault.
        soap_set_version(m_soap, 1);
        soap_sender_fault(m_soap, "the request is not a SOAP envelope", nullptr);
        soap_send_fault(m_soap);
    }
    outcome.status = m_soap->error;
    if (outcome.status != SOAP_OK && !scope.parked) {
        const char** fault = soap_faultstring(m_soap);
        if (fault != nullptr && *fault != nullptr)
            outcome.reason = *fault;
    }
    outcome.keepAlive = m_soap->keep_alive != 0 && !scope.parked;
    if (scope.parked) {
        response.clear();
        outcome.keepAlive = true;
    }
    soap_destroy(m_soap);
    soap_end(m_soap);
    m_soap->user = nullptr;
    return outcome;
}

// Serves a request the codec has read, with the same operations that
// gSOAP's dispatch calls.  False when nothing was done yet and gSOAP should
// serve it instead.
bool SoapEngine::serveContractRequest(RequestScope& scope, std::string& response, Outcome& outcome)
{
    ContractRequest& request = *m_request;
    // As gSOAP's reading of the head and the envelope would leave them;
    // the operations read the version and keep-alive of the request.
    soap_set_version(m_soap, static_cast<short>(request.soapVersion));
    m_soap->keep_alive = request.keepAlive ? 1 : 0;
    m_soap->http_version = "1.1";

    int status = SOAP_OK;
    const char* codeElement = nullptr;
    int code = 0;
    bool messageAnswer = false;
    switch (request.operation) {
    case ContractRequest::Operation::SendMessage: {
        _ns1__SendMessageResponse answer;
        answer.soap_default(m_soap);
        status = __ns1__SendMessage(m_soap, &request.send, &answer);
        codeElement = "SendMessageResponse";
        if (status == SOAP_OK)
            code = answer.Response->ErrorCode;
        break;
    }
    case ContractRequest::Operation::SubscribeTopic: {
        _ns1__SubscribeTopicResponse answer;
        answer.soap_default(m_soap);
        status = __ns1__SubscribeTopic(m_soap, &request.subscribe, &answer);
        codeElement = "SubscribeTopicResponse";
        if (status == SOAP_OK)
            code = answer.Response->ErrorCode;
        break;
    }
    case ContractRequest::Operation::UnsubscribeTopic: {
        _ns1__UnsubscribeTopicResponse answer;
        answer.soap_default(m_soap);
        status = __ns1__UnsubscribeTopic(m_soap, &request.unsubscribe, &answer);
        codeElement = "UnsubscribeTopicResponse";
        if (status == SOAP_OK)
            code = answer.Response->ErrorCode;
        break;
    }
    case ContractRequest::Operation::GetMessage: {
        _ns1__GetMessageResponse answer;
        answer.soap_default(m_soap);
        status = __ns1__GetMessage(m_soap, &request.get, &answer);
        messageAnswer = true;
        break;
    }
    case ContractRequest::Operation::None:
        return false;
    }

    outcome.keepAlive = request.keepAlive;
    if (scope.parked) {
        response.clear();
        outcome.status = status;
        outcome.keepAlive = true;
        releaseOperationMemory();
        return true;
    }
    if (status == SOAP_OK) {
        if (messageAnswer)
            writeMessageAnswer(response, scope.handedOut.get(), request.soapVersion, request.keepAlive,
                               request.action);
        else
            writeCodeAnswer(response, codeElement, code, request.soapVersion, request.keepAlive, request.action);
        outcome.status = SOAP_OK;
        // Only what the operation allocated (objects, then plain blocks
        // such as a message's DeliveryMode): the id and pointer tables
        // were never filled.
        releaseOperationMemory();
        return true;
    }
    // A fault: rare, and written by gSOAP as its dispatch would.
    m_soap->action = request.action.empty() ? nullptr : &request.action[0];
    if (status < SOAP_STOP)
        soap_send_fault(m_soap);
    m_soap->action = nullptr;
    outcome.status = m_soap->error;
    const char** fault = soap_faultstring(m_soap);
    if (fault != nullptr && *fault != nullptr)
        outcome.reason = *fault;
    outcome.keepAlive = m_soap->keep_alive != 0;
    soap_destroy(m_soap);
    soap_end(m_soap);
    return true;
}

void SoapEngine::releaseOperationMemory()
{
    soap_destroy(m_soap);
    if (m_soap->alist != nullptr)
        soap_dealloc(m_soap, nullptr);
}

bool SoapEngine::holdsRequestMemory() const
{
    return m_soap->alist != nullptr || m_soap->clist != nullptr;
}

void SoapEngine::beginAnswer(Io& io, int soapVersion, bool keepAlive)
{
    // An answer written without a request read just before: the context is
    // set as reading one would have set it.
    prepare(io);
    soap_begin(m_soap);
    soap_set_version(m_soap, soapVersion == 2 ? 2 : 1);
    m_soap->keep_alive = keepAlive ? 1 : 0;
    m_soap->http_version = "1.1";
}

void SoapEngine::endAnswer()
{
    soap_destroy(m_soap);
    soap_end(m_soap);
    m_soap->user = nullptr;
}

void SoapEngine::answerTooLarge(std::string_view soapAction, int code, bool keepAlive, std::string& response)
{
    Io io;
    io.output = &response;
    beginAnswer(io, 1, keepAlive);
    while (!soapAction.empty() && (soapAction.back() == '"' || soapAction.back() == ' '))
        soapAction.remove_suffix(1);
    int status = SOAP_OK;
    if (endsWith(soapAction, "SendMessage"))
        status = writeCodeAnswer<_ns1__SendMessageResponse>(m_soap, "ns1:SendMessageResponse", code);
    else if (endsWith(soapAction, "UnsubscribeTopic"))
        status = writeCodeAnswer<_ns1__UnsubscribeTopicResponse>(m_soap, "ns1:UnsubscribeTopicResponse", code);
    else if (endsWith(soapAction, "SubscribeTopic"))
        status = writeCodeAnswer<_ns1__SubscribeTopicResponse>(m_soap, "ns1:SubscribeTopicResponse", code);
    else if (endsWith(soapAction, "GetAuthChallenge"))
        status = writeCodeAnswer<_ns1__GetAuthChallengeResponse>(m_soap, "ns1:GetAuthChallengeResponse", code);
    else {
        soap_sender_fault(m_soap, "the request is larger than the service accepts", nullptr);
        soap_send_fault(m_soap);
    }
    if (status != SOAP_OK)
        response.clear();
    endAnswer();
}

void SoapEngine::answerFault(const std::string& reason, std::string& response)
{
    Io io;
    io.output = &response;
    beginAnswer(io, 1, false);
    soap_sender_fault(m_soap, reason.c_str(), nullptr);
    soap_send_fault(m_soap);
    endAnswer();
}

const std::string& SoapEngine::answerPoll(const RoutedMessagePtr& message, int soapVersion, bool keepAlive)
{
    PollAnswer& last = m_lastPollAnswer;
    if (last.valid && last.message == message && last.soapVersion == soapVersion && last.keepAlive == keepAlive)
        return last.bytes;
    last.valid = false;
    if (m_codec == Codec::Fast) {
        writeMessageAnswer(last.bytes, message.get(), soapVersion == 2 ? 2 : 1, keepAlive);
        last.message = message;
        last.soapVersion = soapVersion;
        last.keepAlive = keepAlive;
        last.valid = true;
        return last.bytes;
    }
    Io io;
    io.output = &last.bytes;
    beginAnswer(io, soapVersion, keepAlive);
    _ns1__GetMessageResponse record;
    record.soap_default(m_soap);
    int status = SOAP_OK;
    if (message) {
        record.Response = wireFrom(m_soap, *message);
        status = record.Response != nullptr ? SOAP_OK : SOAP_EOM;
    }
    if (status == SOAP_OK)
        status = writeResponse(m_soap, record, "ns1:GetMessageResponse");
    endAnswer();
    if (status != SOAP_OK) {
        last.bytes.clear();
        return last.bytes;
    }
    last.message = message;
    last.soapVersion = soapVersion;
    last.keepAlive = keepAlive;
    last.valid = true;
    return last.bytes;
}

}  // namespace service
}  // namespace relaygate
