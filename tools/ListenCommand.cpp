#include "ListenCommand.h"

#include <algorithm>
#include <chrono>
#include <iostream>

#include <boost/optional.hpp>

#include <ombrix/LocalMessage.h>
#include <relaygate/RelaygateAll.h>

#include "CommandLine.h"
#include "ErrorCodes.h"
#include "ExitStatus.h"
#include "MessageFormat.h"
#include "MessageQueue.h"
#include "SignalWaiter.h"
#include "TextEscape.h"

namespace po = boost::program_options;

namespace relaygate {
namespace tool {

namespace {

const char* const kUsage =
    "Usage: relaygate listen TOPIC... [options]\n"
    "\n"
    "Subscribes to every TOPIC and prints each message as it arrives, one line\n"
    "per message.  Exits 0 after --count messages or when --timeout passes\n"
    "(3 when it passes with fewer than --count).  SIGINT and SIGTERM remove the\n"
    "subscriptions before it exits (status 128 + the signal's number).\n";

// Runs on the library's receiver thread: it only queues.
class QueueingSink : public IMessageSink {
public:
    explicit QueueingSink(MessageQueue& queue) : m_queue(queue) {}
    void onMessage(boost::shared_ptr<LocalMessage> message) override
    {
        if (message)
            m_queue.push(std::move(message));
    }

private:
    MessageQueue& m_queue;
};

}  // namespace

int runListenCommand(const std::vector<std::string>& args)
{
    std::vector<std::string> topics;
    std::string domain, count, timeout;
    po::options_description options("Options");
    options.add_options()
        ("help,h", "show this help")
        ("count", po::value(&count)->value_name("N"), "exit after N messages")
        ("timeout", po::value(&timeout)->value_name("SECONDS"), "exit after SECONDS")
        ("json", po::bool_switch(), "print one JSON object per message")
        ("domain", po::value(&domain)->value_name("D")->default_value(kDefaultDomain), "the domain");
    po::options_description hidden;
    hidden.add_options()("topic", po::value(&topics)->multitoken(), "");
    po::options_description all;
    all.add(options).add(hidden);
    po::positional_options_description positional;
    positional.add("topic", -1);

    ParsedArguments parsed = parseArguments(args, all, positional);
    if (parsed.help) {
        printHelp(kUsage, options);
        return ExitOk;
    }
    if (topics.empty())
        throw UsageError("at least one TOPIC is required");
    unsigned long wanted = 0;   // 0: no limit
    if (parsed.values.count("count"))
        wanted = parseUnsigned("--count", count, 1, 1000000000);
    boost::optional<std::chrono::steady_clock::time_point> deadline;
    if (parsed.values.count("timeout"))
        deadline = std::chrono::steady_clock::now() +
                   std::chrono::seconds(parseUnsigned("--timeout", timeout, 1, 31536000));
    const bool json = parsed.values["json"].as<bool>();
    for (const std::string& topic : topics)
        if (topic.empty())
            throw UsageError("a topic must not be empty");
    // A topic named twice would print each of its messages twice.
    std::sort(topics.begin(), topics.end());
    topics.erase(std::unique(topics.begin(), topics.end()), topics.end());
    Relaygate::init(checkedDomain(domain));

    // Before the library starts its receiver thread, so that it inherits the
    // blocked mask.
    blockTerminationSignals();
    MessageQueue queue;
    SignalWaiter signals([&queue](int signal) { queue.stop(signal); });
    QueueingSink sink(queue);
    MessageDispatcher* dispatcher = MessageDispatcher::getInstance();

    int status = ExitOk;
    bool subscribed = true;
    for (const std::string& topic : topics) {
        std::int32_t code = dispatcher->registerSubscriber(&sink, topic);
        if (code != MessageDispatcher::Success) {
            std::cerr << "relaygate: listen failed: cannot subscribe to " << escapeControls(topic) << ": "
                      << errorCodeText(code) << std::endl;
            status = ExitFailure;
            subscribed = false;
            break;
        }
    }

    unsigned long received = 0;
    while (subscribed && (wanted == 0 || received < wanted)) {
        boost::shared_ptr<LocalMessage> message;
        MessageQueue::Wait result = queue.pop(deadline, message);
        if (result == MessageQueue::Wait::Stopped) {
            status = 128 + queue.stopSignal();
            break;
        }
        if (result == MessageQueue::Wait::TimedOut) {
            status = wanted != 0 ? ExitTimedOut : ExitOk;
            break;
        }
        ++received;
        std::cout << (json ? jsonLine(messageJson(*message)) : readableLine(*message)) << std::endl;
        if (!std::cout) {
            // The reader went away (a closed pipe): nothing more can be shown.
            status = ExitFailure;
            break;
        }
    }

    // The empty topic removes the sink from every topic it was registered
    // for; the library then unsubscribes them at the service.
    std::int32_t code = dispatcher->removeSubscriber(&sink, std::string());
    if (code != MessageDispatcher::Success) {
        std::cerr << "relaygate: cannot remove the subscriptions: " << errorCodeText(code) << std::endl;
        if (status == ExitOk)
            status = ExitFailure;
    }
    return status;
}

}  // namespace tool
}  // namespace relaygate
