#ifndef RELAYGATE_PROTOCOL_REPLY_HEAD_H
#define RELAYGATE_PROTOCOL_REPLY_HEAD_H

// The HTTP head of a reply in the form the service writes, read in one
// pass over gSOAP's buffer with the effects gSOAP's head reader has on the
// context: a status line "HTTP/1.1 200 ..." or "HTTP/1.1 500 ...", then
// only headers whose effect is known here (Content-Type of a plain SOAP
// body, Content-Length, Connection, Transfer-Encoding: chunked, and a few
// that gSOAP ignores), each on one line, and the blank line, all already
// in the buffer.  Anything else is left to gSOAP's reader untouched.

struct soap;

namespace relaygate {

// Called as gSOAP's head reader would be, with the head's first letter
// taken ahead.  True when the head was read (gSOAP's reader would have
// given SOAP_OK); false when nothing was consumed.
bool readCommonHead(struct soap* soap);

}  // namespace relaygate

#endif
