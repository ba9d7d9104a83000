#ifndef RELAYGATE_ALL_H
#define RELAYGATE_ALL_H

// Everything a host needs: the domain, the dispatcher and the sink interface.
#include <relaygate/IMessageSink.h>
#include <relaygate/MessageDispatcher.h>
#include <relaygate/Relaygate.h>

#endif
