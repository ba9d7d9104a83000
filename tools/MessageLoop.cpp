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
    if (parsed.values.count("count"))
        limits.wanted = static_cast<unsigned long>(parseFlagNumber("--count", count, 1, 1000000000));
    if (parsed.values.count("timeout")) {
        limits.seconds = parseFlagNumber("--timeout", timeout, 1, 31536000);
        limits.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limits.seconds);
    }
    return limits;
}

std::unique_ptr<Watchdog> windDownWatchdog(const MessageLimits& limits, const char* command)
{
    if (!limits.deadline)
        return nullptr;
    const long seconds = limits.seconds;
    return std::make_unique<Watchdog>(std::chrono::seconds(seconds) + kWindDownGrace, ExitTimedOut,
                                      [command, seconds] { giveUpLine(command, seconds); });
}

int takeMessages(TopicListener& listener, const MessageLimits& limits,
                 const std::function<MessageOutcome(const LocalMessage&)>& handle)
{
    unsigned long counted = 0;
    while (limits.wanted == 0 || counted < limits.wanted) {
        boost::shared_ptr<LocalMessage> message;
        MessageQueue::Wait result = listener.next(limits.deadline, message);
        if (result == MessageQueue::Wait::Stopped)
            return 128 + listener.stopSignal();
        if (result == MessageQueue::Wait::TimedOut)
            return limits.wanted != 0 ? ExitTimedOut : ExitOk;
        const MessageOutcome outcome = handle(*message);
        if (outcome.counted)
            ++counted;
        if (outcome.stopWith)
            return *outcome.stopWith;
    }
    return ExitOk;
}

int removeSubscriptions(TopicListener& listener, int status, const char* what)
{
    std::int32_t code = listener.unsubscribeAll();
    if (code != MessageDispatcher::Success && listener.anySubscribed()) {
        std::cerr << "relaygate: cannot remove " << what << ": " << errorCodeText(code) << std::endl;
        if (status == ExitOk)
            status = ExitFailure;
    }
    return status;
}

}  // namespace tool
}  // namespace relaygate
