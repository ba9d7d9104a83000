#ifndef RELAYGATED_FEDERATION_CONNECT_FAILURE_H
#define RELAYGATED_FEDERATION_CONNECT_FAILURE_H

#include <string>

namespace relaygate {
namespace federation {

// Why a connection to the cluster failed, in words an operator acts on.
struct ConnectFailure {
    // The site's settings or the server's refuse it (authentication, TLS,
    // certificates, credentials): trying again changes nothing until
    // someone changes them.  Otherwise no server answered.
    bool configurationFault = false;
    std::string text;   // one line, naming the key to look at
};

// From the NATS client's status and its last error text (where the client
// names the file and line first, that is cut off).  `credentialsFile` is
// the site's credentials file, empty when it has none: the client reads it
// at every connection, so it may have changed since the start.
ConnectFailure explainConnectFailure(int natsStatus, const std::string& detail, bool usesTls,
                                     bool hasClientCertificate, const std::string& credentialsFile = std::string());

}  // namespace federation
}  // namespace relaygate

#endif
