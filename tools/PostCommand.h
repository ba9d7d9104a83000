#ifndef RELAYGATE_TOOL_POST_COMMAND_H
#define RELAYGATE_TOOL_POST_COMMAND_H

#include <string>
#include <vector>

namespace relaygate {
namespace tool {

// `relaygate post`: `args` are the words after the command name.  Returns
// the exit status; throws UsageError for a mistake on the command line.
int runPostCommand(const std::vector<std::string>& args);

}  // namespace tool
}  // namespace relaygate

#endif
