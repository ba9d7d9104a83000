#ifndef RELAYGATE_PROTOCOL_REPLY_BEGIN_H
#define RELAYGATE_PROTOCOL_REPLY_BEGIN_H

// The start of a reply's reading: what soap_begin_recv does (the context's
// reset for input, the HTTP head through the context's head reader, and
// gSOAP's handling of the status, attachments and what follows), in the
// same order and through the same gSOAP calls, but without its walks over
// the id table (1999 buckets, twice) and the pointer table (a 32 KiB clear)
// when both are known to be empty.  They are for multi-reference input and
// output, which the contract does not use: replies are read as a plain tree
// and requests written as one, so the tables stay empty unless a reply
// turned on attachments (gSOAP then takes its references) or the modes were
// changed.  Whenever that cannot be ruled out, soap_begin_recv itself runs.

struct soap;

namespace relaygate {

// Returns soap->error, as soap_begin_recv does.
int beginReply(struct soap* soap);

// On by default; off, every reply begins with soap_begin_recv (for
// comparing the two).
void setQuickReplyBegin(struct soap* soap, bool on);

// After a call: whether its reading may have put entries into the id
// table (and the next reply must take gSOAP's walk).
void noteReplyReadingEnded(struct soap* soap);

}  // namespace relaygate

#endif
