#ifndef RELAYGATED_CODEC_SOAP_MODES_H
#define RELAYGATED_CODEC_SOAP_MODES_H

#include <cstddef>

#include "stdsoap2.h"

namespace relaygate {
namespace service {

// How the service's gSOAP context reads and writes; the codec's checks set
// up contexts the same way.

// Requests are read as a plain tree (SOAP_XML_TREE): the contract has no
// multi-reference elements, and gSOAP's id table is both slow to walk at the
// end of every request and unsafe against ids a client repeats.
constexpr soap_mode kServiceInputMode = SOAP_IO_KEEPALIVE | SOAP_XML_STRICT | SOAP_XML_TREE | SOAP_C_UTFSTRING;
// The whole answer is built in memory and then handed over at once
// (SOAP_IO_STORE): one pass over the response, its length known.
constexpr soap_mode kServiceOutputMode = SOAP_IO_KEEPALIVE | SOAP_IO_STORE | SOAP_XML_TREE | SOAP_C_UTFSTRING;
// The head of a request may come on top of its largest body.
constexpr std::size_t kServiceHeadAllowance = 2 * SOAP_BUFLEN;
// Element nesting the reader follows; payloads deeper than the payload
// check allows are refused anyway.
constexpr unsigned int kServiceMaxNesting = 1000;

}  // namespace service
}  // namespace relaygate

#endif
