#ifndef RELAYGATE_PROTOCOL_DISPATCHER_CALLS_H
#define RELAYGATE_PROTOCOL_DISPATCHER_CALLS_H

// One call function per operation of the dispatcher contract.  Each writes
// the request with the contract's serialisers, POSTs it to `endpoint` (null:
// the default endpoint) with the operation's SOAP action, reads the reply
// into `response` and returns the gSOAP status (SOAP_OK on success).  What a
// reply creates lives in the context until releaseCallMemory.

#include "soapH.h"

// EndSession's reply is read and checked, but nothing of it is kept.
struct EndSessionAck {};

int soap_call___ns1__GetAuthChallenge(struct soap* soap, const char* endpoint,
                                      const _ns1__GetAuthChallenge* request,
                                      _ns1__GetAuthChallengeResponse* response);
int soap_call___ns1__BeginSession(struct soap* soap, const char* endpoint,
                                  const _ns1__BeginSession* request,
                                  _ns1__BeginSessionResponse* response);
int soap_call___ns1__EndSession(struct soap* soap, const char* endpoint,
                                const _ns1__EndSession* request,
                                EndSessionAck* response);
int soap_call___ns1__SendMessage(struct soap* soap, const char* endpoint,
                                 const _ns1__SendMessage* request,
                                 _ns1__SendMessageResponse* response);
int soap_call___ns1__GetMessage(struct soap* soap, const char* endpoint,
                                const _ns1__GetMessage* request,
                                _ns1__GetMessageResponse* response);
int soap_call___ns1__SubscribeTopic(struct soap* soap, const char* endpoint,
                                    const _ns1__SubscribeTopic* request,
                                    _ns1__SubscribeTopicResponse* response);
int soap_call___ns1__UnsubscribeTopic(struct soap* soap, const char* endpoint,
                                      const _ns1__UnsubscribeTopic* request,
                                      _ns1__UnsubscribeTopicResponse* response);

#endif
