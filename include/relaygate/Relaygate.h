#ifndef RELAYGATE_RELAYGATE_H
#define RELAYGATE_RELAYGATE_H

#include <string>

#include <relaygate/Export.h>

// The domain this process works for.  Call init before the first use of
// MessageDispatcher; the identifier is handed to the configuration store and
// to the service-host starter.
class RELAYGATE_API Relaygate {
public:
    Relaygate();
    virtual ~Relaygate();

    // False for an empty identifier, which leaves the current one in place.
    static bool init(const std::string& domainId);

    // A copy of the current identifier; empty before the first init.
    static std::string getDomainId();
};

#endif
