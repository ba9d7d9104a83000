#ifndef RELAYGATE_CLIENT_SESSION_RECOVERY_H
#define RELAYGATE_CLIENT_SESSION_RECOVERY_H

#include <cstdint>

namespace relaygate {

// Re-establishes a session that a failed call showed to be lost: ends the
// old one, makes sure the service host runs, takes the endpoint afresh from
// the configuration, authenticates again and subscribes every topic that has
// local sinks.  Runs under the client lock; a call from inside a recovery
// returns at once.  Every step is tried whatever the previous one gave.
// True when it ran and opened a new session.
bool recoverSession();

// How many times recoverSession() opened a new session in this process.
std::uint64_t sessionsRenewed();

}  // namespace relaygate

#endif
