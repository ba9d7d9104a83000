#ifndef RELAYGATE_CLIENT_PROCESS_STATE_H
#define RELAYGATE_CLIENT_PROCESS_STATE_H

#include <atomic>

#include <boost/thread/mutex.hpp>

namespace relaygate {

// Outcome of the last check of the service host; touched only under the
// client lock, atomic so that a stray reader cannot race with it.
extern std::atomic<bool> s_serviceHostUp;

// Set while a session recovery runs.  The store that clears it is a release
// and the waiting reads are acquires, so a thread that sees it clear also
// sees the new token and endpoint.
extern std::atomic<bool> s_recovering;

// Serialises recoveries.
extern boost::mutex s_recoveryMutex;

// Returns once no recovery runs.  A recovery may wait up to a minute for a
// service host to start, so the waiting thread gives the processor away.
void waitWhileRecovering();

}  // namespace relaygate

#endif
