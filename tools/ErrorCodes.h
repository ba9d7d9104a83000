#ifndef RELAYGATE_TOOL_ERROR_CODES_H
#define RELAYGATE_TOOL_ERROR_CODES_H

#include <cstdint>
#include <string>

namespace relaygate {
namespace tool {

// A short reason for a MessageDispatcher::ErrorCode, for error lines.
std::string describeErrorCode(std::int32_t code);

// "error code 10 (the library could not reach the dispatcher service)"
std::string errorCodeText(std::int32_t code);

}  // namespace tool
}  // namespace relaygate

#endif
