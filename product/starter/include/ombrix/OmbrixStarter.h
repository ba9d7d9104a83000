#ifndef OMBRIX_OMBRIX_STARTER_H
#define OMBRIX_OMBRIX_STARTER_H

#include <string>

#include <ombrix/StarterExport.h>

// Starts and probes the service host of a domain.
//
// The host executable: configuration key "Relaygate/ServiceHost" of the
// domain's store when set, else $RELAYGATE_SERVICE_HOST, else `relaygated`
// in the folder of this library's own file, else `relaygated` on PATH.  It
// must be named by an absolute path.  A store that cannot be trusted or read
// starts nothing.
class OMBRIX_STARTER_API OmbrixStarter {
public:
    explicit OmbrixStarter(const std::string& domain);
    ~OmbrixStarter();

    // True exactly while another process holds the domain's lock: a
    // non-blocking probe, no network traffic.  The lock file stays open
    // between probes, so a held lock costs one system call.
    bool pluginsLoaded();

    // Launches the host detached (own session, no inherited descriptors, no
    // shell) with "--domain <domain>" and RELAYGATE_STARTED_BY=<this
    // process's id> in its environment, and waits up to `seconds` for
    // pluginsLoaded().  Until the host is up its standard error is read
    // through a pipe: when the host exits first (the pipe ends), start
    // returns false at once and lastError() holds what it wrote.  False at
    // once as well when the executable cannot be started.
    bool start(unsigned int seconds);

    // Asks the lock holder to stop (SIGTERM) and waits up to `seconds` for
    // the lock to be free.  True when no host runs afterwards.
    bool stop(unsigned int seconds);

    // Why the last start or stop of this object failed, in one line (for a
    // host that exited during start-up, what it wrote to its standard error,
    // e.g. "relaygated: cannot listen on 127.0.0.1:16996: the port is in
    // use"); empty after a success.
    std::string lastError() const;

private:
    std::string m_domain;
    std::string m_lastError;
};

#endif
