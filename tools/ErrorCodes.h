#ifndef RELAYGATE_TOOL_ERROR_CODES_H
#define RELAYGATE_TOOL_ERROR_CODES_H

#include <cstdint>
#include <string>

namespace relaygate {
namespace tool {

// "error code 23 (the dispatcher service cannot carry this payload
// unchanged)", in the library's words (MessageDispatcher::errorText).  For
// code 10 the library's own reason replaces the general
// text when there is one, so call it on the thread that made the call.
std::string errorCodeText(std::int32_t code);

}  // namespace tool
}  // namespace relaygate

#endif
