#ifndef RELAYGATE_TOOL_MESSAGE_LOOP_H
#define RELAYGATE_TOOL_MESSAGE_LOOP_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/optional.hpp>

#include "CommandLine.h"
#include "TopicListener.h"
#include "Watchdog.h"

class LocalMessage;

namespace relaygate {
namespace tool {

// --count and --timeout of a command that takes messages until either is
// reached (`listen`, `reply`).
struct MessageLimits {
    unsigned long wanted = 0;   // 0: no limit
    boost::optional<std::chrono::steady_clock::time_point> deadline;
    long seconds = 0;
};

// The limits from the flags' texts, checked; a bad value is a UsageError.
MessageLimits messageLimits(const ParsedArguments& parsed, const std::string& count, const std::string& timeout);

// The timeout bounds the whole command, whatever the service does: a service
// that stalls a subscription or the final unsubscribe cannot keep the tool
// beyond it (and the grace for winding down).  None without a timeout.
std::unique_ptr<Watchdog> windDownWatchdog(const MessageLimits& limits, const char* command);

// What a command made of one message: whether it counts towards --count,
// and the exit status when it ends the wait early.
struct MessageOutcome {
    bool counted = true;
    boost::optional<int> stopWith;
};

// How often a wait looks whether the library renewed its session, when it
// is to say so.
constexpr std::chrono::milliseconds kRenewalCheckInterval{250};

// Takes messages from `listener` and hands each to `handle` until the
// wanted number counted, the deadline passed, a signal came or `handle`
// stopped it; the command's status.  With `sayRenewals`, a line on stderr
// tells each time the library opened a new session after losing one.
int takeMessages(TopicListener& listener, const MessageLimits& limits,
                 const std::function<MessageOutcome(const LocalMessage&)>& handle, bool sayRenewals = false);

// Unsubscribes every topic; a failure is said on stderr naming `what` and
// turns a successful `status` into a failure.  The status to exit with.
int removeSubscriptions(TopicListener& listener, int status, const char* what);

}  // namespace tool
}  // namespace relaygate

#endif
