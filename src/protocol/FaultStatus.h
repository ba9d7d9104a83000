#ifndef RELAYGATE_PROTOCOL_FAULT_STATUS_H
#define RELAYGATE_PROTOCOL_FAULT_STATUS_H

struct soap;

namespace relaygate {

// Reads the SOAP Fault that is the next element of the Body, then the rest
// of the reply, and returns the status its fault code stands for.  Codes are
// told apart by namespace URI and local name, whatever prefix the reply
// used: SOAP 1.1 Client and SOAP 1.2 Sender give SOAP_CLI_FAULT, Server and
// Receiver SOAP_SVR_FAULT, MustUnderstand SOAP_MUSTUNDERSTAND,
// VersionMismatch SOAP_VERSIONMISMATCH, anything else SOAP_FAULT.  When the
// element is not a readable Fault the reading status comes back
// (SOAP_TAG_MISMATCH for an element that is no Fault at all).  `complete`
// tells whether the reply was read to its end.
int readFaultStatus(struct soap* soap, bool& complete);

// The status of one fault code as gSOAP's QName reader left it: either
// "prefix:local" with a prefix of the context's namespace table or
// "\"URI\":local".
int faultCodeStatus(struct soap* soap, const char* code);

}  // namespace relaygate

#endif
