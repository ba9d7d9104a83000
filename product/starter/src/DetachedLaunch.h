#ifndef OMBRIX_STARTER_DETACHED_LAUNCH_H
#define OMBRIX_STARTER_DETACHED_LAUNCH_H

#include <string>
#include <vector>

namespace ombrix {
namespace detail {

// Runs `path` with `arguments` (argv[1] onwards) as a grandchild in a
// session of its own, with /dev/null as its standard streams, no other
// inherited descriptor, default signal handling and no shell.  True once
// the program has been executed; false when fork, setsid or exec failed.
bool launchDetached(const std::string& path, const std::vector<std::string>& arguments);

}  // namespace detail
}  // namespace ombrix

#endif
