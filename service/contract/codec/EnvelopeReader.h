#ifndef RELAYGATED_CODEC_ENVELOPE_READER_H
#define RELAYGATED_CODEC_ENVELOPE_READER_H

#include <string_view>

#include "codec/ContractRequest.h"

namespace relaygate {
namespace service {

// Reads a whole HTTP request of SendMessage, GetMessage, SubscribeTopic or
// UnsubscribeTopic at the cost of its bytes.  It takes only requests it is
// sure gSOAP's strict reading would accept with the same fields: a plain
// head, one envelope of SOAP 1.1 or 1.2 with elements matched by namespace
// URI under any prefixes, every child the contract requires once, no
// attributes but namespace declarations, text without character
// references or CDATA, a payload of one element given byte for byte.
// Everything else, including every request gSOAP refuses, is declined
// (false), and gSOAP reads it: the outcome is then gSOAP's by construction.
bool readContractRequest(std::string_view request, ContractRequest& out);

}  // namespace service
}  // namespace relaygate

#endif
