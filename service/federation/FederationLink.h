#ifndef RELAYGATED_FEDERATION_FEDERATION_LINK_H
#define RELAYGATED_FEDERATION_FEDERATION_LINK_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "FederationConfig.h"
#include "FederationStatus.h"
#include "RoutedMessage.h"

namespace relaygate {
namespace federation {

// relaygated's bridge to a NATS cluster.  Local messages go out once, on
// the subject of their topic; the topics that local sessions subscribe are
// subscribed in the cluster, and what comes in on them is handed to the
// inbound route.  All NATS work happens on the link's own thread and the
// NATS client's threads: the calls below never wait for the network.
class FederationLink {
public:
    // Hands one message from the cluster to every local session subscribed
    // to its topic; false when it was refused.  `origin` is the sending
    // site's id.  Called on a NATS delivery thread, never after stop().
    using InboundRoute = std::function<bool(service::RoutedMessage message, const std::string& origin)>;

    // Notable events for the log; never given a credential or a payload.
    struct Events {
        std::function<void(const std::string&)> info;
        std::function<void(const std::string&)> warning;
        std::function<void(const std::string&)> error;
    };

    FederationLink(FederationConfig config, InboundRoute inbound, Events events = Events());
    ~FederationLink();   // stop()

    FederationLink(const FederationLink&) = delete;
    FederationLink& operator=(const FederationLink&) = delete;

    // Sets the NATS client up (credential and certificate files are loaded
    // now, so that a bad one stops the start) and starts connecting in the
    // background.  An unreachable cluster is not an error: the link keeps
    // trying, holding what is posted meanwhile up to the buffer bound.
    bool start(std::string& error);

    // Queues a local message for the cluster; counted as dropped when the
    // buffer is full.  Cheap: copies the message into its cluster form.
    // What is queued while the link is not connected (before its first
    // connection, or while no server of the cluster answers) stays in this
    // buffer and is sent, in order, once a server takes the connection.
    void publish(const service::RoutedMessage& message);

    // The topic gained its first (true) or lost its last (false) local
    // subscriber.  Called under the registry's lock: takes only the link's
    // own short lock and never waits for the network.  A new interest
    // gets a ticket for awaitInterest() (0 for one that ends).
    std::uint64_t setInterest(const std::string& topic, bool wanted);

    // Waits, outside any lock of the caller, until the server the link is
    // connected to has the subscription of the ticket (and every earlier
    // one): a message published to that server afterwards reaches this
    // site.  False when `timeout` passed first, the link is not connected
    // or FederationSubscribeWaitMillis is 0; the subscription stands
    // anyway and is made as soon as it can be.
    bool awaitInterest(std::uint64_t ticket, std::chrono::milliseconds timeout);

    // Calls `then` once the link has made the ticket's subscription and
    // asked the server to confirm it (confirmed or not), on the link's
    // thread, holding no lock.  False, and `then` is dropped, when there is
    // nothing to wait for: the round is over already, the link is not
    // connected, FederationSubscribeWaitMillis is 0 or the link stops.
    bool whenInterestConfirmed(std::uint64_t ticket, std::function<void()> then);
    // How long a subscription may wait for that (FederationSubscribeWaitMillis).
    std::chrono::milliseconds subscribeWait() const;

    // True when the buffer for the cluster has no room for the message now:
    // `then` is called (as above) once the link takes what is buffered, or
    // never after `until`.  False when it fits, or never would (it is larger
    // than the whole buffer and will be dropped).
    bool holdForRoom(const service::RoutedMessage& message, std::chrono::steady_clock::time_point until,
                     std::function<void()> then);
    // A local send waited for room (counted once per send).
    void countHeldSend();

    FederationStatus status() const;

    // Sends what is still queued (for a short while), leaves the cluster,
    // joins every NATS thread and frees the client.  Idempotent.
    void stop();

    // One connection to the cluster, made and closed (for --check): false
    // when the site's settings or the servers refuse it (credentials, TLS,
    // certificates); `outcome` says what happened in one line either way.
    // Frees the NATS client's memory after: not while a link runs.
    static bool checkCluster(const FederationConfig& config, std::string& outcome);

    // This site's id in the cluster, random at every start.
    const std::string& siteId() const;

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
};

}  // namespace federation
}  // namespace relaygate

#endif
