#ifndef RELAYGATE_CLIENT_RELAYGATE_BOOTSTRAP_H
#define RELAYGATE_CLIENT_RELAYGATE_BOOTSTRAP_H

#include <string>

#include <boost/shared_ptr.hpp>

#include "client/RelaygateContext.h"

struct soap;

// The process's connection to the dispatcher service: makes sure the service
// host runs, owns the two gSOAP contexts (client and receiver), opens and
// ends the session and tears the connection down.  Every member runs under
// the dispatcher's client lock.
class _RelaygateBootstrap {
public:
    _RelaygateBootstrap();
    ~_RelaygateBootstrap();

    _RelaygateBootstrap(const _RelaygateBootstrap&) = delete;
    _RelaygateBootstrap& operator=(const _RelaygateBootstrap&) = delete;

    // 0 when a session is open or this set-up opened one; 10 when the
    // service host is not available or a context could not be made;
    // otherwise the failed authentication's gSOAP status.
    int connect();

    // Probes the service host and starts it when it is down; a restart
    // under an open session runs a session recovery.
    bool ensureServiceHost();

    // GetAuthChallenge, the answer from the challenge file, BeginSession;
    // the BeginSession status.
    int authenticate();

    // EndSession with the current token; the status, which nobody needs.
    int endSession();

    // Closes the session locally and frees both contexts.
    void disconnect();

    // "Relaygate/ListeningPort": false when missing or not a port number
    // (1 to 65535); `reason` then says which.
    bool readListeningPort(unsigned int& port);
    bool readListeningPort(unsigned int& port, std::string& reason);

    // "http://127.0.0.1:<port>/Relaygate"; port 0 when none is configured.
    std::string buildEndpoint();

    boost::shared_ptr<RelaygateContext> getContext() const { return m_context; }
    bool sessionActive() const { return m_sessionActive; }
    struct soap* clientSoap() const { return m_clientSoap; }
    struct soap* receiverSoap() const { return m_receiverSoap; }

private:
    bool createContexts(bool& created);
    void applySettings(bool receiverContextIsNew);

    struct soap* m_clientSoap;
    struct soap* m_receiverSoap;
    bool m_sessionActive;
    boost::shared_ptr<RelaygateContext> m_context;
};

#endif
