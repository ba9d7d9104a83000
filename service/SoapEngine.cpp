#include "SoapEngine.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "soapH.h"

#include "RequestScope.h"
#include "WireMessage.h"

namespace relaygate {
namespace service {

namespace {

// The head of a request may come on top of its largest body.
constexpr std::size_t kHeadAllowance = 2 * SOAP_BUFLEN;
// Element nesting the reader follows; payloads deeper than the payload
// check allows are refused anyway.
constexpr unsigned int kMaxNesting = 1000;

// Requests are read as a plain tree (SOAP_XML_TREE): the contract has no
// multi-reference elements, and gSOAP's id table is both slow to walk at the
// end of every request and unsafe against ids a client repeats.
constexpr soap_mode kInputMode = SOAP_IO_KEEPALIVE | SOAP_XML_STRICT | SOAP_XML_TREE | SOAP_C_UTFSTRING;
// The whole answer is built in memory and then handed over at once
// (SOAP_IO_STORE): one pass over the response, its length known.
constexpr soap_mode kOutputMode = SOAP_IO_KEEPALIVE | SOAP_IO_STORE | SOAP_XML_TREE | SOAP_C_UTFSTRING;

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

SoapEngine::SoapEngine(std::size_t maxRequestBytes) : m_soap(nullptr)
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
    m_soap->recv_maxlength = static_cast<ULONG64>(maxRequestBytes + kHeadAllowance);
    m_soap->maxlevel = kMaxNesting;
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
