// Reads one SubscribeTopic request envelope from standard input with the
// contract's generated reader (the service's side, strict mode) and prints
// its token and topic on two lines, or the gSOAP status on failure.

#include "soapH.h"
#include "Relaygate.nsmap"

#include <cstdio>

int main()
{
    struct soap* soap = soap_new2(SOAP_XML_STRICT | SOAP_C_UTFSTRING, SOAP_C_UTFSTRING);
    soap_set_namespaces(soap, namespaces);
    soap->recvfd = 0;

    _ns1__SubscribeTopic request;
    request.soap_default(soap);
    int status = SOAP_OK;
    if (soap_begin_recv(soap) || soap_envelope_begin_in(soap) || soap_recv_header(soap) ||
        soap_body_begin_in(soap) ||
        soap_in__ns1__SubscribeTopic(soap, "ns1:SubscribeTopic", &request, nullptr) == nullptr ||
        soap_body_end_in(soap) || soap_envelope_end_in(soap) || soap_end_recv(soap))
        status = soap->error;

    if (status == SOAP_OK && request.Request != nullptr)
        std::printf("%s\n%s\n", request.Request->Token.c_str(), request.Request->Topic.c_str());
    else
        std::printf("status %d\n", status);

    soap_destroy(soap);
    soap_end(soap);
    soap_free(soap);
    return status == SOAP_OK ? 0 : 1;
}
