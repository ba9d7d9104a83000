#ifndef OMBRIX_OMBRIX_STARTER_H
#define OMBRIX_OMBRIX_STARTER_H

#include <string>

#include <ombrix/StarterExport.h>

// Starts and probes the service host of a domain.
//
// The host executable: configuration key "Relaygate/ServiceHost" of the
// domain's store when set, else $RELAYGATE_SERVICE_HOST, else `relaygated`
// in the folder of this library's own file, else `relaygated` on PATH.  It
// must be named by an absolute path.
class OMBRIX_STARTER_API OmbrixStarter {
public:
    explicit OmbrixStarter(const std::string& domain);
    ~OmbrixStarter();

    // True exactly while another process holds the domain's lock: a
    // non-blocking probe, no network traffic.
    bool pluginsLoaded();

    // Launches the host detached (own session, no inherited descriptors, no
    // shell) with "--domain <domain>", and waits up to `seconds` for
    // pluginsLoaded().  False at once when the executable cannot be started.
    bool start(unsigned int seconds);

    // Asks the lock holder to stop (SIGTERM) and waits up to `seconds` for
    // the lock to be free.  True when no host runs afterwards.
    bool stop(unsigned int seconds);

private:
    std::string m_domain;
};

#endif
