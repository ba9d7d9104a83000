#ifndef RELAYGATE_PROTOCOL_REPLY_END_H
#define RELAYGATE_PROTOCOL_REPLY_END_H

struct soap;

namespace relaygate {

// Ends the reading of a reply, as soap_end_recv does.  soap_end_recv walks
// gSOAP's id table twice to resolve multi-reference hrefs; a reply without
// any id, href or ref attribute has nothing in that table, so for it the
// walk is left out.  A reply with more ids and hrefs than the reader
// accepts is refused (SOAP_LENGTH) before they are resolved.
int endReply(struct soap* soap);

// Frees gSOAP's stack of the namespace declarations read, as gSOAP does
// when a message ends (its own function for it is internal).
void emptyNamespaceStack(struct soap* soap);

}  // namespace relaygate

#endif
