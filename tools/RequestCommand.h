#ifndef RELAYGATE_TOOL_REQUEST_COMMAND_H
#define RELAYGATE_TOOL_REQUEST_COMMAND_H

#include <string>
#include <vector>

namespace relaygate {
namespace tool {

// `relaygate request`: `args` are the words after the command name.
// Returns the exit status; throws UsageError for a mistake on the command
// line.
int runRequestCommand(const std::vector<std::string>& args);

}  // namespace tool
}  // namespace relaygate

#endif
