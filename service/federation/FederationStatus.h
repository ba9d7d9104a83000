#ifndef RELAYGATED_FEDERATION_FEDERATION_STATUS_H
#define RELAYGATED_FEDERATION_FEDERATION_STATUS_H

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace relaygate {
namespace federation {

// What /status shows of the link to the cluster.  Counts and a server
// address only: never a credential.
struct FederationStatus {
    std::string state = "stopped";   // connecting, connected, stalled, reconnecting, closed or stopped
    std::string server;              // the server connected to; empty when none
    std::string error;               // why no connection is up (one line); empty while connected
    std::uint64_t queued = 0;        // messages for the cluster not handed to the NATS client yet
    std::uint64_t pending = 0;       // their bytes, and those the client has not written yet
    std::uint64_t reconnects = 0;    // connections regained after a loss
    std::uint64_t published = 0;     // local messages handed to the cluster
    std::uint64_t received = 0;      // messages from the cluster routed to local sessions
    std::uint64_t dropped = 0;       // droppedOut + droppedIn
    std::uint64_t droppedOut = 0;    // local messages not handed to the cluster (buffer full, too large)
    std::uint64_t droppedIn = 0;     // messages from the cluster that arrived faster than they were routed
    // Copies of messages from the cluster that a local session's full queue
    // dropped (counted in the service's own `dropped` as well; filled in by
    // the dispatcher, not the link).
    std::uint64_t droppedInQueue = 0;
    std::uint64_t lost = 0;          // messages from the cluster missing now (gaps in a site's numbers)
    std::uint64_t late = 0;          // messages that came after a later one, counted lost until then
    std::uint64_t duplicates = 0;    // messages from the cluster seen before, not routed again
    std::uint64_t refused = 0;       // messages from the cluster that were malformed or cannot be carried
    std::uint64_t echoes = 0;        // this site's own messages that came back, not routed
    std::uint64_t subscriptions = 0; // topics this site is subscribed to in the cluster
    std::uint64_t heldSends = 0;     // local sends that waited for room in the buffer for the cluster
    std::uint64_t failBacks = 0;     // moves back to the first server of FederationServers
};

// The "federation" object of GET /status.
nlohmann::json federationStatusJson(const FederationStatus& status);

// The same figures as Prometheus series for GET /metrics (every counter
// of the object, the state as relaygated_federation_state{state=...}).
std::string federationMetricsText(const FederationStatus& status);

}  // namespace federation
}  // namespace relaygate

#endif
