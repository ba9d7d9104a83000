#ifndef RELAYGATE_TOOL_REPLY_COMMAND_H
#define RELAYGATE_TOOL_REPLY_COMMAND_H

#include <string>
#include <vector>

namespace relaygate {
namespace tool {

// `relaygate reply`: `args` are the words after the command name.  Returns
// the exit status; throws UsageError for a mistake on the command line.
int runReplyCommand(const std::vector<std::string>& args);

}  // namespace tool
}  // namespace relaygate

#endif
