#ifndef RELAYGATE_PROTOCOL_SOAP_CONTEXT_H
#define RELAYGATE_PROTOCOL_SOAP_CONTEXT_H

#include <string>

#include "soapH.h"

namespace relaygate {

// Modes of every context that talks to the dispatcher service.  (Each call
// writes its request into gSOAP's store, whatever the output mode's I/O
// bits say; see CallProcedure.cpp.)  The contract has no multi-reference
// elements, and replies are read as a plain tree too (SOAP_XML_TREE): gSOAP
// leaves their id and href attributes alone instead of resolving them, a
// part of its reader that a reply could make quadratic and that copies a
// repeated id onto itself.
const soap_mode kDispatcherInputMode = SOAP_C_UTFSTRING | SOAP_XML_STRICT | SOAP_XML_TREE | SOAP_IO_KEEPALIVE;
const soap_mode kDispatcherOutputMode =
    SOAP_C_UTFSTRING | SOAP_XML_TREE | SOAP_XML_INDENT | SOAP_IO_KEEPALIVE;

extern const char* const kDefaultEndpoint;   // "http://127.0.0.1:16996/Relaygate"

// Largest reply a context accepts (HTTP head and body, in bytes).  Anything
// on the loopback port can answer, so a reply must not make the host
// allocate without bound; the service's replies are a few kilobytes.
const unsigned long kMaxReplyBytes = 16ul * 1024ul * 1024ul;
// Deepest element nesting a context parses (gSOAP's own default is 10000);
// the contract's records nest a few levels and payloads are read as text.
const unsigned int kMaxReplyNesting = 1000;
// What one reply may make the reader hold, so that reading stays linear
// (see ReaderLimits.h and ReplyScanner.h): distinct attribute names in the
// elements it parses, and namespace declarations in scope anywhere in the
// reply.  The service's replies use a few of each.
const std::size_t kMaxReplyAttributeNames = 128;
const std::size_t kMaxReplyNamespacesInScope = 64;

// soap_new, soap_init2 with the modes above, soap_set_namespaces with the
// contract's table, the reply limits above and the library's transport
// (CallTransport.h).  Null when the context cannot be made.
struct soap* newDispatcherContext();

// Limits in seconds for every later call on the context: the connect limit
// bounds opening a connection, the call limit the whole of one call
// (connect, send and reply).  Until set: 5 and 30.
void setCallLimits(struct soap* soap, int connectSeconds, int callSeconds);

struct CallLimits {
    int connectSeconds;
    int callSeconds;
};
CallLimits callLimits(struct soap* soap);

// Frees what the last calls read and allocated: every object and block of
// the calls' memory.
void releaseCallMemory(struct soap* soap);

// Frees everything, then the context.  Null is ignored.
void freeDispatcherContext(struct soap* soap);

// Whether the last call on the context ended because its limit ran out, and
// a short text saying what it ran into (empty when nothing in particular:
// a fault or a reply that did not fit the contract is told by the status).
bool callRanOutOfTime(struct soap* soap);
std::string callProblem(struct soap* soap);

}  // namespace relaygate

#endif
