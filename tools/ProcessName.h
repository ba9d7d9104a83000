#ifndef RELAYGATE_TOOL_PROCESS_NAME_H
#define RELAYGATE_TOOL_PROCESS_NAME_H

#include <string>

namespace relaygate {
namespace tool {

// The command name of a running process (/proc/<pid>/comm), escaped for a
// terminal line; empty when there is no such process (or no /proc).
std::string processName(long long pid);

// "4100 (relaygate)", or "4100 (no longer running)".
std::string describeProcess(long long pid);

}  // namespace tool
}  // namespace relaygate

#endif
