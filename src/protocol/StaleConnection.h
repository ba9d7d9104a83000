#ifndef RELAYGATE_PROTOCOL_STALE_CONNECTION_H
#define RELAYGATE_PROTOCOL_STALE_CONNECTION_H

#include "protocol/CallTransport.h"
#include "protocol/SoapContext.h"

namespace relaygate {

// A kept-alive connection may have been closed by a service that has since
// gone away or restarted; the call on it then ends at once with SOAP_EOF
// before any answer.  Such a call is made once more on a fresh connection,
// so that the caller sees what the service's port really gives (no
// listener, an unknown session, or success).  A call whose limit ran out
// also ends with SOAP_EOF; it is not repeated, nor is one that the exit
// cut short.
template <class Call>
int callRetryingStaleConnection(struct soap* soap, Call call)
{
    const bool reused = soap_valid_socket(soap->socket);
    int status = call();
    if (status == SOAP_EOF && reused && !soap_valid_socket(soap->socket) && !callRanOutOfTime(soap) &&
        !callsWereInterrupted())
        status = call();
    return status;
}

}  // namespace relaygate

#endif
