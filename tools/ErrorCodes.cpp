#include "ErrorCodes.h"

#include <relaygate/MessageDispatcher.h>
#include <relaygate/Relaygate.h>

#include "TextEscape.h"

namespace relaygate {
namespace tool {

namespace {

// A short reason for a MessageDispatcher::ErrorCode, for error lines.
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
    case 24:
        return "the request is larger than the service accepts (MaxRequestBytes)";
    case 25:
        return "the topic is longer than the service accepts (MaxTopicBytes)";
    case 26:
        return "this session has subscribed too many topics (MaxTopicsPerSession)";
    default:
        return "refused by the dispatcher service";
    }
}

// Why the last failed dispatcher call on this thread failed, in the
// library's words; empty when the library does not say.
std::string libraryReason()
{
    // One line, whatever the service host wrote into it.
    return escapeControls(Relaygate::lastError());
}

}  // namespace

std::string errorCodeText(std::int32_t code)
{
    std::string reason;
    if (code == MessageDispatcher::LibraryFailure)
        reason = libraryReason();
    if (reason.empty())
        reason = describeErrorCode(code);
    return "error code " + std::to_string(code) + " (" + reason + ")";
}

}  // namespace tool
}  // namespace relaygate
