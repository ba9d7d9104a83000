#include "protocol/SoapContext.h"

#include "protocol/CallTransport.h"

namespace relaygate {

const char* const kDefaultEndpoint = "http://127.0.0.1:16996/Relaygate";

struct soap* newDispatcherContext()
{
    struct soap* soap = soap_new();
    if (soap == nullptr)
        return nullptr;
    soap_init2(soap, kDispatcherInputMode, kDispatcherOutputMode);
    soap_set_namespaces(soap, namespaces);
    // The transport counts the reply and refuses it past kMaxReplyBytes;
    // gSOAP counts the start of a chunked body twice, so its own limit is
    // only a backstop.
    soap->recv_maxlength = 2 * kMaxReplyBytes;
    soap->maxlevel = kMaxReplyNesting;
    if (!installCallTransport(soap)) {
        soap_free(soap);
        return nullptr;
    }
    return soap;
}

void setCallLimits(struct soap* soap, int connectSeconds, int callSeconds)
{
    setTransportLimits(soap, connectSeconds, callSeconds);
}

CallLimits callLimits(struct soap* soap)
{
    CallLimits limits{0, 0};
    transportLimits(soap, limits.connectSeconds, limits.callSeconds);
    return limits;
}

void releaseCallMemory(struct soap* soap)
{
    // soap_end would also walk gSOAP's id and pointer tables, which the
    // next reply's beginning walks itself when they may not be empty.
    soap_delete(soap, nullptr);
    soap_dealloc(soap, nullptr);
}

void freeDispatcherContext(struct soap* soap)
{
    if (soap == nullptr)
        return;
    soap_delete(soap, nullptr);
    soap_end(soap);
    soap_free(soap);
}

bool callRanOutOfTime(struct soap* soap)
{
    return lastCallTimedOut(soap);
}

std::string callProblem(struct soap* soap)
{
    return lastCallProblem(soap);
}

}  // namespace relaygate
