#include "SendMessageReading.h"

#include <memory>
#include <sstream>

#include "soapH.h"

#include "PayloadCheck.h"
#include "RequestScreen.h"
#include "WireMessage.h"
#include "codec/SoapModes.h"

namespace relaygate {
namespace service {

namespace {

// As the service reads and writes its requests (SoapEngine), less what only
// a connection needs (keep-alive, the stored answer).
constexpr soap_mode kInputMode = kServiceInputMode & ~SOAP_IO_KEEPALIVE;
constexpr soap_mode kOutputMode = kServiceOutputMode & ~(SOAP_IO_KEEPALIVE | SOAP_IO_STORE);

struct SoapDeleter {
    void operator()(struct soap* soap) const
    {
        soap_destroy(soap);
        soap_end(soap);
        soap_free(soap);
    }
};

struct soap* readerSoap()
{
    thread_local std::unique_ptr<struct soap, SoapDeleter> soap([] {
        struct soap* created = soap_new2(kInputMode, kOutputMode);
        if (created != nullptr) {
            soap_set_namespaces(created, namespaces);
            created->maxlevel = kServiceMaxNesting;
        }
        return created;
    }());
    return soap.get();
}

// Frees what one reading allocated in the context, whatever its outcome.
struct Reading {
    explicit Reading(struct soap* soapIn) : soap(soapIn) {}
    ~Reading()
    {
        soap->is = nullptr;
        soap->os = nullptr;
        soap_destroy(soap);
        soap_end(soap);
    }
    struct soap* soap;
};

}  // namespace

bool readAsSendMessage(const RoutedMessage& message, RoutedMessage& asRead)
{
    struct soap* soap = readerSoap();
    if (soap == nullptr)
        return false;
    Reading reading(soap);

    _ns1__SendMessage request;
    request.soap_default(soap);
    request.Request = wireFrom(soap, message);
    if (request.Request == nullptr)
        return false;
    std::ostringstream written;
    soap->os = &written;
    if (soap_write__ns1__SendMessage(soap, &request) != SOAP_OK)
        return false;
    soap->os = nullptr;
    const std::string text = written.str();
    // The screen a request passes before the reader sees it, with the
    // limits the service screens its requests with.
    std::string reason;
    if (!screenRequestBody(text, MarkupLimits(), reason))
        return false;

    std::istringstream input(text);
    soap->is = &input;
    _ns1__SendMessage read;
    read.soap_default(soap);
    if (soap_read__ns1__SendMessage(soap, &read) != SOAP_OK || read.Request == nullptr)
        return false;
    if (!carriesPayloadUnchanged(*read.Request))
        return false;
    asRead = routedFrom(*read.Request);
    return true;
}

}  // namespace service
}  // namespace relaygate
