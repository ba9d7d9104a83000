#ifndef RELAYGATE_PROTOCOL_CALL_TRANSPORT_H
#define RELAYGATE_PROTOCOL_CALL_TRANSPORT_H

// The library's own transport beneath gSOAP, installed on every dispatcher
// context (gSOAP's socket callbacks and a plugin that holds the state):
// - a new connection is used only when the kernel says that the socket it
//   reached belongs to this process's user or to root; otherwise nothing
//   is sent and the call fails with SOAP_TCP_ERROR;
// - the connect limit bounds the connect, the call limit the whole call;
//   sockets block, with receive and send time limits set from what is left
//   of the call, so the common call needs no poll of its own;
// - the request, head and body, leaves in one send;
// - the reply reaches gSOAP's reader in slices of a few kilobytes, each
//   checked first (ReplyScanner, ReaderLimits), so that no reply can make
//   the reader work quadratically or read a reference wrongly.

#include <cstddef>
#include <string>

struct soap;

namespace relaygate {

// Registers the transport on a fresh context; false when it cannot.
bool installCallTransport(struct soap* soap);

// Limits in seconds for the calls on this context.
void setTransportLimits(struct soap* soap, int connectSeconds, int callSeconds);
void transportLimits(struct soap* soap, int& connectSeconds, int& callSeconds);

// The steps of one call, in order (CallProcedure.cpp):
void beginCallTransport(struct soap* soap);        // the call's clock starts
int sendWrittenRequest(struct soap* soap);          // after soap_end_send
void replyBeginRead(struct soap* soap);             // after beginReply (ReplyBegin.h)
// The status the call ends with: a call that ran out of time ends with
// SOAP_EOF, a reply refused by a check with that check's status; in both
// cases the connection is closed.  Otherwise `status` itself.
int endCallTransport(struct soap* soap, int status);

// Cuts every call in flight on any context of this process, from any
// thread: each ends with SOAP_EOF as if the service had closed its
// connection, and is not tried again on a fresh one.  Calls made later go
// out as usual.  For the process's exit, which must not wait for a call
// that the service holds.
void interruptCallsInFlight();
// Whether interruptCallsInFlight() has run.
bool callsWereInterrupted();

// Bytes of the reply that the reader took out of gSOAP's buffer and gives
// back (PayloadLiteral.h): the transport hands them to gSOAP again before
// anything more of the connection, without checking or counting them again.
void replayToReader(struct soap* soap, const char* data, std::size_t size);

// Whether the payload's quick reading is on for this context.
bool quickPayloadReadingOn(struct soap* soap);
void setQuickPayloadReadingOn(struct soap* soap, bool on);

// What the beginning of a reply knows of this context (ReplyBegin.h):
// whether it may begin without gSOAP's table walks, and whether the id
// table is known to be empty.
bool quickReplyBeginOn(struct soap* soap);
void setQuickReplyBeginOn(struct soap* soap, bool on);
bool idTableKnownEmpty(struct soap* soap);
void setIdTableKnownEmpty(struct soap* soap, bool empty);

// What the last call on this context ran into.
bool lastCallTimedOut(struct soap* soap);
std::string lastCallProblem(struct soap* soap);

}  // namespace relaygate

#endif
