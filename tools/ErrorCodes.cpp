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
    // The dispatcher service's own codes (service/README.md).
    case 20:
        return "the dispatcher service refused an empty topic";
    case 21:
        return "the dispatcher service has too many sign-ins waiting";
    case 22:
        return "the dispatcher service does not speak this protocol version";
    case 23:
        return "the dispatcher service cannot carry this payload unchanged";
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
