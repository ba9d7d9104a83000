#ifndef RELAYGATE_TOOL_TEXT_ESCAPE_H
#define RELAYGATE_TOOL_TEXT_ESCAPE_H

#include <string>

namespace relaygate {
namespace tool {

// Text from a message or from the service, made safe for one terminal line:
// control characters and backslashes become C-style escapes.
std::string escapeControls(const std::string& text);

}  // namespace tool
}  // namespace relaygate

#endif
