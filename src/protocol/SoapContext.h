#ifndef RELAYGATE_PROTOCOL_SOAP_CONTEXT_H
#define RELAYGATE_PROTOCOL_SOAP_CONTEXT_H

#include "soapH.h"

namespace relaygate {

// Modes of every context that talks to the dispatcher service.
const soap_mode kDispatcherInputMode = SOAP_C_UTFSTRING | SOAP_XML_STRICT | SOAP_IO_KEEPALIVE;
const soap_mode kDispatcherOutputMode =
    SOAP_C_UTFSTRING | SOAP_XML_TREE | SOAP_XML_INDENT | SOAP_IO_KEEPALIVE;

extern const char* const kDefaultEndpoint;   // "http://127.0.0.1:16996/Relaygate"

// Largest reply a context accepts (HTTP body, in bytes).  Anything on the
// loopback port can answer, so a reply must not make the host allocate
// without bound; the service's replies are a few kilobytes.
const unsigned long kMaxReplyBytes = 16ul * 1024ul * 1024ul;
// Deepest element nesting a context parses (gSOAP's own default is 10000);
// the contract's records nest a few levels and payloads are read as text.
const unsigned int kMaxReplyNesting = 1000;

// soap_new, soap_init2 with the modes above, soap_set_namespaces with the
// contract's table, and the reply limits above.  Null when the context
// cannot be made.
struct soap* newDispatcherContext();

// Time limits in seconds; 0 means none.
void setCallTimeouts(struct soap* soap, int connectSeconds, int sendSeconds, int receiveSeconds);

// Frees what the last calls read and allocated (soap_delete, then soap_end).
void releaseCallMemory(struct soap* soap);

// releaseCallMemory, then soap_free.  Null is ignored.
void freeDispatcherContext(struct soap* soap);

}  // namespace relaygate

#endif
