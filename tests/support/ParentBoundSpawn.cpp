#include "ParentBoundSpawn.h"

#include <csignal>

#include <sys/prctl.h>
#include <unistd.h>

extern char** environ;

namespace relaygate {
namespace testing {

pid_t spawnBoundToParent(char* const argv[])
{
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    // Only what is safe between fork and exec.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent)
        ::_exit(127);
    ::close_range(3, ~0U, 0);
    ::execve(argv[0], argv, environ);
    ::_exit(127);
}

}  // namespace testing
}  // namespace relaygate
