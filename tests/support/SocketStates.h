#ifndef RELAYGATE_TESTS_SOCKET_STATES_H
#define RELAYGATE_TESTS_SOCKET_STATES_H

// What the kernel's socket table holds, as `ss` shows it, for tests that
// need a connection to have reached a state before they go on.

#include <chrono>
#include <string>

namespace relaygate {
namespace testing {

// Waits until no TCP socket with `port` at either end is in `state` (a state
// name of ss(8), such as "fin-wait-1"); false when one still is after
// `limit` or ss cannot be run.
bool waitUntilNoSocketIn(const std::string& state, unsigned short port,
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace testing
}  // namespace relaygate

#endif
