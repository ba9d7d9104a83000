#ifndef RELAYGATE_RELAYGATE_H
#define RELAYGATE_RELAYGATE_H

#include <string>

#include <relaygate/Export.h>

// The domain this process works for.  Call init before the first use of
// MessageDispatcher; the identifier is handed to the configuration store and
// to the service-host starter.
//
// One domain per process: the library opens the domain's configuration
// store once, at its first use, and keeps it, so a later init with another
// domain reaches only the starter.  Call init once, before any other thread
// uses the library.
//
// At exit nothing ends the session or stops the receiver thread.  Remove
// every sink before main returns: removing the last one ends the session
// and stops the thread; a session left open is ended by the service after
// SessionIdleSeconds (300) without a request.
class RELAYGATE_API Relaygate {
public:
    Relaygate();
    virtual ~Relaygate();

    // False for an empty identifier, which leaves the current one in place.
    // Sends nothing and never blocks.
    static bool init(const std::string& domainId);

    // A copy of the current identifier; empty before the first init.
    static std::string getDomainId();
};

#endif
