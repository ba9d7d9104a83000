#ifndef RELAYGATED_REQUEST_SCOPE_H
#define RELAYGATED_REQUEST_SCOPE_H

#include <chrono>
#include <cstdint>
#include <string>

#include "RoutedMessage.h"
#include "Waiter.h"

struct soap;

namespace relaygate {
namespace service {

class Dispatcher;

// What an operation knows of the request it serves and what it tells the
// connection back.  A request that must wait (a poll with an empty queue, a
// send to a listener without room) parks and is served again from the same
// bytes when it is woken or its time is up; the scope carries what the
// earlier runs decided.
struct RequestScope {
    using Clock = std::chrono::steady_clock;

    RequestScope(Dispatcher& dispatcher, std::uint64_t connectionId) : dispatcher(dispatcher), connectionId(connectionId)
    {
    }

    Dispatcher& dispatcher;
    std::uint64_t connectionId;
    int peerFd = -1;               // the connection's socket, to ask the kernel who is at its other end

    // Set by the connection before each run.
    WaiterPtr waiter;              // the waiter to park; none on the run after the hold is over

    // Kept across runs of one request.
    bool deadlineSet = false;
    Clock::time_point deadline;    // when a parked request is served anyway
    bool heldBefore = false;
    // A subscription made on an earlier run, waiting for the cluster.
    bool subscriptionMade = false;
    bool heldForCluster = false;   // a send that waited for room in the cluster's buffer
    // A parked poll is answered without being read again: what its answer
    // needs is kept here.
    bool parkedPoll = false;
    std::string pollToken;
    int soapVersion = 1;
    bool keepAlive = true;

    // Set by the operation on each run.
    bool parked = false;
    Wakes wakes;                   // to wake once this request has been answered
    RoutedMessagePtr handedOut;    // the message in a poll's answer, put back if it cannot be written
    std::string handedOutToken;

    // A new request on the same connection.
    void reset()
    {
        waiter.reset();
        deadlineSet = false;
        heldBefore = false;
        subscriptionMade = false;
        heldForCluster = false;
        parkedPoll = false;
        pollToken.clear();
        wakes.clear();
        beginRun();
    }

    // Clears what one run reports.
    void beginRun()
    {
        parked = false;
        handedOut.reset();
        handedOutToken.clear();
    }
};

// The scope of the request a context is serving.
RequestScope& scopeOf(struct soap* soap);

}  // namespace service
}  // namespace relaygate

#endif
