#ifndef RELAYGATE_TESTS_SOCKET_STATES_H
#define RELAYGATE_TESTS_SOCKET_STATES_H

// What the kernel's socket table holds, as `ss` shows it, for tests that
// need a connection to have reached a state before they go on.

#include <chrono>
#include <cstddef>
#include <string>

namespace relaygate {
namespace testing {

// Waits until no TCP socket with `port` at either end is in `state` (a state
// name of ss(8), such as "fin-wait-1"); false when one still is after
// `limit` or ss cannot be run.
bool waitUntilNoSocketIn(const std::string& state, unsigned short port,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

// What the kernel says of one side of an established connection, in bytes.
struct SocketTraffic {
    std::size_t unread = 0;           // received and not read yet by the socket's owner
    std::size_t unacknowledged = 0;   // written by its owner and not acknowledged yet by the peer
    std::size_t received = 0;         // received in all
    std::size_t acknowledged = 0;     // written by its owner and acknowledged by the peer, in all

    std::size_t taken() const { return received - unread; }                    // read by its owner
    std::size_t written() const { return acknowledged + unacknowledged; }      // written by its owner
    bool operator==(const SocketTraffic& other) const
    {
        return unread == other.unread && unacknowledged == other.unacknowledged && received == other.received &&
               acknowledged == other.acknowledged;
    }
};

// The traffic of the established socket from `localPort` to `remotePort`;
// false when there is none or ss cannot be run.
bool socketTraffic(unsigned short localPort, unsigned short remotePort, SocketTraffic& traffic);

}  // namespace testing
}  // namespace relaygate

#endif
