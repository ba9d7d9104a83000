#ifndef RELAYGATE_PROTOCOL_REPLY_END_H
#define RELAYGATE_PROTOCOL_REPLY_END_H

struct soap;

namespace relaygate {

// Ends the reading of a reply, as soap_end_recv does, but without its two
// walks over gSOAP's id table to resolve multi-reference hrefs: replies are
// read as a plain tree (kDispatcherInputMode), so that table stays empty.
int endReply(struct soap* soap);

// Frees gSOAP's stack of the namespace declarations read, as gSOAP does
// when a message ends (its own function for it is internal).
void emptyNamespaceStack(struct soap* soap);

}  // namespace relaygate

#endif
