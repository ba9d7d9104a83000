#ifndef RELAYGATE_TOOL_COMMAND_RUNNER_H
#define RELAYGATE_TOOL_COMMAND_RUNNER_H

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace relaygate {
namespace tool {

// What a command that `reply` ran did.
struct CommandResult {
    bool started = false;
    int exitStatus = -1;      // its status, or 128 + N when signal N ended it
    std::string output;       // all it wrote to stdout
    std::string error;        // why it could not be run
};

// Runs `argv` (found on PATH) with `input` on its standard input and the
// tool's environment plus `variables`, and waits for it to end.  Its stderr
// is the tool's.  The signals the tool blocks or ignores are the default
// ones again in the command.
//
// While it runs, `stopRequested` is asked a few times a second; once it
// says yes the command gets SIGTERM, so that the tool's own SIGINT or
// SIGTERM never waits for a command that hangs.
CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input,
                         const std::vector<std::pair<std::string, std::string>>& variables,
                         const std::function<bool()>& stopRequested);

}  // namespace tool
}  // namespace relaygate

#endif
