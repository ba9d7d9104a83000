#ifndef RELAYGATE_TESTS_PARENT_BOUND_SPAWN_H
#define RELAYGATE_TESTS_PARENT_BOUND_SPAWN_H

// Starts a service that a test or a benchmark runs beside it (relaygated,
// mosquitto) so that it outlives no such parent, however the parent ends
// (a crash included): the child is killed when its parent goes.

#include <sys/types.h>

namespace relaygate {
namespace testing {

// Runs argv[0] with `argv` (null-terminated) and the caller's environment,
// descriptors above 2 closed; the child's pid, or -1 with errno set.  An
// exec that fails shows as the child's exit with status 127.
pid_t spawnBoundToParent(char* const argv[]);

}  // namespace testing
}  // namespace relaygate

#endif
