#ifndef RELAYGATED_FEDERATION_FEDERATION_CONFIG_H
#define RELAYGATED_FEDERATION_FEDERATION_CONFIG_H

#include <cstddef>
#include <string>
#include <vector>

#include "ConfigValues.h"

namespace relaygate {
namespace federation {

// The federation keys of section [Relaygate], read once at start.
// Federation is on exactly when FederationServers names at least one server.
struct FederationConfig {
    bool enabled = false;
    std::vector<std::string> servers;     // nats://host:port or tls://host:port, in order of preference
    std::string subjectPrefix;            // default "relaygate.<domain stem>"
    std::string credentialsFile;          // a NATS credentials file (user JWT and seed)
    std::string tlsCaFile;                // trusted CAs; set: the connection is TLS
    std::string tlsCertFile;              // client certificate chain, with tlsKeyFile
    std::string tlsKeyFile;
    std::size_t bufferBytes = 8388608;    // messages held while the cluster is out of reach
    unsigned int reconnectWaitMillis = 2000;
    // A server that answers none of this many pings in a row, one every
    // interval, is taken for hung and left: by default within 4 s.
    unsigned int pingIntervalMillis = 1000;
    unsigned int maxPingsOut = 3;
    // How long the first local subscription of a topic may wait for the
    // server to have its cluster subscription (0: not at all).
    unsigned int subscribeWaitMillis = 1000;
    // Connected to another server than the first, the link looks this often
    // whether the first takes it again, and moves back (0: it stays).
    unsigned int failBackMillis = 5000;
    // After an outage longer than half a reconnect wait (every server
    // refused), what waited in the buffer waits this much longer once the
    // connection is back, so that the other sites' subscriptions are back
    // in the cluster too (0: sent at once).
    unsigned int resendDelayMillis = 3000;
    // What the NATS client holds per topic from the cluster while the
    // routing of earlier messages goes on; beyond, it drops (droppedIn).
    unsigned int pendingMessages = 65536;
    std::size_t pendingBytes = 67108864;
    // How often the link says the last number it gave each topic it
    // published on since it last said so, so that a loss at the end of a
    // stream is counted too (0: never, and it asks no one either).
    unsigned int sequenceAnnounceMillis = 1000;

    bool usesTls() const;
};

// Fills `config` from the lookup; absent keys keep their defaults.  A value
// that does not parse, is out of range or names a file that cannot be read
// is refused with a one-line reason naming the key.  `domainStem` is the
// domain's file stem ("default" for the empty domain).
bool readFederationConfig(const service::ConfigLookup& lookup, const std::string& domainStem,
                          FederationConfig& config, std::string& error);

// The same, from the domain's store of the configuration library.
bool loadFederationConfig(const std::string& domain, FederationConfig& config, std::string& error);

// A server address as it may be shown: user information is never kept in
// FederationServers, but a server list learnt from the cluster could hold
// some, so it is cut off.
std::string displayableServer(const std::string& url);

}  // namespace federation
}  // namespace relaygate

#endif
