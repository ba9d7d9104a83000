/*
 * Holds the waiting loop for commands that take messages, and the limits and clean-up around it.
 * messageLimits makes the deadline, windDownWatchdog derives a later hard stop from the same
 * seconds, takeMessages turns the way the wait ended into an exit status, and removeSubscriptions
 * takes that status and may turn a success into a failure.
 */
#include "MessageLoop.h"

#include <iostream>

#include <ombrix/LocalMessage.h>
#include <relaygate/RelaygateAll.h>

#include "ErrorCodes.h"
#include "ExitStatus.h"

namespace relaygate {
namespace tool {

MessageLimits messageLimits(const ParsedArguments& parsed, const std::string& count, const std::string& timeout)
{
    MessageLimits limits;
    // The smallest accepted count is 1, so `wanted` is 0 only when the flag is absent.
    if (parsed.values.count("count"))
        limits.wanted = static_cast<unsigned long>(parseFlagNumber("--count", count, 1, 1000000000));
    if (parsed.values.count("timeout")) {
        limits.seconds = parseFlagNumber("--timeout", timeout, 1, 31536000);
        // The steady clock keeps the wait at its length when the system time is changed.
        limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.seconds);
    }
    return limits;
}

std::unique_ptr<Watchdog> windDownWatchdog(const MessageLimits& limits, const char* command)
{
    if (!limits.deadline)
        return nullptr;
    // Copied so that the callback holds its own value and does not depend on `limits`. `command`
    // is captured as a bare pointer and has to outlive the watchdog; a string literal does.
    const long seconds = limits.seconds;
    return std::make_unique<Watchdog>(std::chrono::seconds(seconds) + kWindDownGrace, ExitTimedOut,
                                      [command, seconds] { giveUpLine(command, seconds); });
}

namespace {

// Says on stderr when the library's count of renewed sessions moved.
class RenewalReporter {
public:
    // Starts from the current count, so renewals before the loop are not reported.
    RenewalReporter() : m_seen(MessageDispatcher::sessionRecoveries()) {}

    void check()
    {
        const std::uint64_t renewed = MessageDispatcher::sessionRecoveries();
        // Several renewals between two checks give one line: from 1 to 3 it says "3 so far".
        if (renewed == m_seen)
            return;
        m_seen = renewed;
        std::cerr << "relaygate: the session with the service was renewed (" << renewed << " so far)"
                  << std::endl;
    }

private:
    std::uint64_t m_seen;
};

}  // namespace

int takeMessages(TopicListener& listener, const MessageLimits& limits,
                 const std::function<MessageOutcome(const LocalMessage&)>& handle, bool sayRenewals)
{
    RenewalReporter renewals;
    unsigned long counted = 0;
    while (limits.wanted == 0 || counted < limits.wanted) {
        // Each wait ends at the deadline or at the next renewal check, whichever is earlier. With
        // 1 s left it wakes after about 250 ms and `beforeDeadline` is true; with 100 ms left it
        // wakes at the deadline and the flag stays false.
        boost::optional<std::chrono::steady_clock::time_point> wakeAt = limits.deadline;
        bool beforeDeadline = false;
        if (sayRenewals) {
            const auto nextCheck = std::chrono::steady_clock::now() + kRenewalCheckInterval;
            if (!wakeAt || nextCheck < *wakeAt) {
                wakeAt = nextCheck;
                beforeDeadline = true;
            }
        }
        boost::shared_ptr<LocalMessage> message;
        MessageQueue::Wait result = listener.next(wakeAt, message);
        // Checked before the result is looked at, so a renewal is reported even when this wait
        // ends the loop.
        if (sayRenewals)
            renewals.check();
        // By shell convention, SIGINT (2) gives 130.
        if (result == MessageQueue::Wait::Stopped)
            return 128 + listener.stopSignal();
        if (result == MessageQueue::Wait::TimedOut) {
            if (beforeDeadline)
                continue;
            // Reaching this point with a wanted number means too few messages counted; without
            // one, the timeout is the normal end.
            return limits.wanted != 0 ? ExitTimedOut : ExitOk;
        }
        const MessageOutcome outcome = handle(*message);
        if (outcome.counted)
            ++counted;
        // Comes after counting and before the loop condition, so a requested stop decides the
        // status even on the last wanted message.
        if (outcome.stopWith)
            return *outcome.stopWith;
    }
    return ExitOk;
}

int removeSubscriptions(TopicListener& listener, int status, const char* what)
{
    std::int32_t code = listener.unsubscribeAll();
    // An error code is passed over when no topic is left subscribed, because the goal has been
    // met.
    if (code != MessageDispatcher::Success && listener.anySubscribed()) {
        std::cerr << "relaygate: cannot remove " << what << ": " << errorCodeText(code) << std::endl;
        if (status == ExitOk)
            status = ExitFailure;
    }
    return status;
}

}  // namespace tool
}  // namespace relaygate
