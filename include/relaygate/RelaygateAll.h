#ifndef RELAYGATE_ALL_H
#define RELAYGATE_ALL_H

// Everything a host needs: the domain, the dispatcher and the sink interface.
// The message classes come from the product's headers (ombrix/LocalMessage.h
// and the payloads).
#include <relaygate/IMessageSink.h>
#include <relaygate/MessageDispatcher.h>
#include <relaygate/Relaygate.h>

#endif
