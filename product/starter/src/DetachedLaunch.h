#ifndef OMBRIX_STARTER_DETACHED_LAUNCH_H
#define OMBRIX_STARTER_DETACHED_LAUNCH_H

#include <string>
#include <vector>

namespace ombrix {
namespace detail {

// Runs `path` with `arguments` (argv[1] onwards) and exactly `environment`
// as a grandchild in a session of its own, with /dev/null as its standard
// input and output, the write end of a pipe as its standard error, no other
// inherited descriptor, default signal handling and no shell.  True once
// the program has been executed; `errorOutput` is then the read end of that
// pipe (non-blocking, close-on-exec), which reaches its end once the
// program and whatever it started have let go of their standard error.
// False when pipe, fork, setsid or exec failed; `error` says which.
bool launchDetached(const std::string& path, const std::vector<std::string>& arguments,
                    const std::vector<std::string>& environment, int& errorOutput, std::string& error);

}  // namespace detail
}  // namespace ombrix

#endif
