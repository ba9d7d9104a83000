#ifndef RELAYGATE_PROTOCOL_BODY_REMAINDER_H
#define RELAYGATE_PROTOCOL_BODY_REMAINDER_H

struct soap;

namespace relaygate {

// Reads whatever follows in the SOAP Body with the contract's generic
// element reader: elements of the contract are read and dropped, the end of
// the Body ends the reading with SOAP_OK, anything else fails it with
// SOAP_TAG_MISMATCH (or the reader's own status).  The Body's end tag is
// left for the caller.
int readBodyRemainder(struct soap* soap);

}  // namespace relaygate

#endif
