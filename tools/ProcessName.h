#ifndef RELAYGATE_TOOL_PROCESS_NAME_H
#define RELAYGATE_TOOL_PROCESS_NAME_H

#include <string>

namespace relaygate {
namespace tool {

// "4100 (relaygate)", or "4100 (no longer running)".
std::string describeProcess(long long pid);

}  // namespace tool
}  // namespace relaygate

#endif
