#include "protocol/SoapContext.h"

namespace relaygate {

const char* const kDefaultEndpoint = "http://127.0.0.1:16996/Relaygate";

struct soap* newDispatcherContext()
{
    struct soap* soap = soap_new();
    if (soap == nullptr)
        return nullptr;
    soap_init2(soap, kDispatcherInputMode, kDispatcherOutputMode);
    soap_set_namespaces(soap, namespaces);
    soap->recv_maxlength = kMaxReplyBytes;
    soap->maxlevel = kMaxReplyNesting;
    return soap;
}

void setCallTimeouts(struct soap* soap, int connectSeconds, int sendSeconds, int receiveSeconds)
{
    soap->connect_timeout = connectSeconds;
    soap->send_timeout = sendSeconds;
    soap->recv_timeout = receiveSeconds;
}

void releaseCallMemory(struct soap* soap)
{
    soap_delete(soap, nullptr);
    soap_end(soap);
}

void freeDispatcherContext(struct soap* soap)
{
    if (soap == nullptr)
        return;
    releaseCallMemory(soap);
    soap_free(soap);
}

}  // namespace relaygate
