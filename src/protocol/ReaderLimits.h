#ifndef RELAYGATE_PROTOCOL_READER_LIMITS_H
#define RELAYGATE_PROTOCOL_READER_LIMITS_H

struct soap;

namespace relaygate {

// gSOAP's reader keeps every attribute name of a message in one list, which
// it searches for each attribute it reads: a reply with many distinct
// attribute names (on one element or spread over many) makes reading it
// quadratic.  This check looks at what the reader holds (the cap is in
// SoapContext.h); the list only grows while a reply is read, so a check at
// the end gives the same answer as the checks while it is read.  Elements
// that the reader takes whole as literal XML (the payload below its first
// element) are not parsed and do not count.  Namespace declarations are
// counted by ReplyScanner, ahead of the reader.

// SOAP_OK, or SOAP_LENGTH with a reason when the reader holds more
// attribute names than a reply may make it hold.
int checkReaderLimits(struct soap* soap, const char*& reason);

}  // namespace relaygate

#endif
