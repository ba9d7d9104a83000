#include "ErrorCodes.h"

#include <relaygate/MessageDispatcher.h>

namespace relaygate {
namespace tool {

std::string describeErrorCode(std::int32_t code)
{
    switch (code) {
    case MessageDispatcher::Success:
        return "success";
    case MessageDispatcher::LibraryFailure:
        return "no service host could be reached or started, or the call failed";
    default:
        return "refused by the dispatcher service";
    }
}

std::string errorCodeText(std::int32_t code)
{
    return "error code " + std::to_string(code) + " (" + describeErrorCode(code) + ")";
}

}  // namespace tool
}  // namespace relaygate
