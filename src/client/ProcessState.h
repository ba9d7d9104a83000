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

// Set once the process has begun to exit (the library's exit handler ran):
// sinks are no longer called, and operations that would reach the service
// fail at once.
extern std::atomic<bool> s_exiting;

// Serialises recoveries.  Never destroyed, so that a receiver thread left
// running while the process exits never meets a destroyed mutex.
extern boost::mutex& s_recoveryMutex;

// Returns once no recovery runs.  A recovery may wait up to a minute for a
// service host to start, so the waiting thread gives the processor away.
void waitWhileRecovering();

}  // namespace relaygate

#endif
