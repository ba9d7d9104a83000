#ifndef RELAYGATE_TOOL_EXIT_STATUS_H
#define RELAYGATE_TOOL_EXIT_STATUS_H

namespace relaygate {
namespace tool {

// The tool's exit statuses; scripts rely on them, so they never change.
enum ExitStatus {
    ExitOk = 0,
    ExitFailure = 1,      // the operation failed (service refused, host down, ...)
    ExitUsage = 2,        // a mistyped flag or a bad value
    ExitTimedOut = 3,     // listen: the timeout passed before --count messages came
    ExitNoSubscriber = 4  // request: the service knows no subscriber of the topic
};

}  // namespace tool
}  // namespace relaygate

#endif
