#ifndef RELAYGATE_PROTOCOL_PAYLOAD_LITERAL_H
#define RELAYGATE_PROTOCOL_PAYLOAD_LITERAL_H

// The reading of a wire message's payload, the one element inside
// "ns3:Payload" taken whole as literal XML.  gSOAP's literal reader copies
// it a character at a time; the contract's generated readers call
// relaygate_read_payload_literal instead (the client side of the contract is
// compiled with soap_inliteral renamed to it), which takes the common shape
// in bulk and hands everything else to soap_inliteral.
//
// The common shape: a start tag that is not empty-element, text without
// '<' or a zero byte, the end tag, text without '<', and the end tag of
// "ns3:Payload".  gSOAP copies such text verbatim, so the reader copies it
// in runs, gives soap_inliteral the rest with the text taken out (gSOAP
// still reads and rebuilds the start tag, and reads the end tag), and puts
// the text back into the literal.  When the text turns out not to have the
// shape after more of the reply has been read, the bytes read so far are
// handed back to the transport, which gives them to soap_inliteral again.

struct soap;

extern "C" char** relaygate_read_payload_literal(struct soap* soap, const char* tag, char** literal);

namespace relaygate {

// On by default; off, every payload goes to soap_inliteral (for comparing
// the two readings).
void setQuickPayloadReading(struct soap* soap, bool on);

}  // namespace relaygate

#endif
