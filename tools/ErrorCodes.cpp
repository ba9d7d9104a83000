#include "ErrorCodes.h"

#include <relaygate/MessageDispatcher.h>
#include <relaygate/Relaygate.h>

#include "TextEscape.h"

namespace relaygate {
namespace tool {

namespace {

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
        reason = MessageDispatcher::errorText(code);
    return "error code " + std::to_string(code) + " (" + reason + ")";
}

}  // namespace tool
}  // namespace relaygate
