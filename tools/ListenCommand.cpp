#include "ListenCommand.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <memory>

#include <boost/optional.hpp>

#include <ombrix/LocalMessage.h>
#include <relaygate/RelaygateAll.h>

#include "CommandLine.h"
#include "DomainSession.h"
#include "ErrorCodes.h"
#include "ExitStatus.h"
#include "MessageFormat.h"
#include "PayloadOptions.h"
#include "ReadyFile.h"
#include "TextEscape.h"
#include "TopicListener.h"
#include "Watchdog.h"

namespace po = boost::program_options;

namespace relaygate {
namespace tool {

namespace {

const char* const kUsage =
    "Usage: relaygate listen TOPIC... [options]\n"
    "\n"
    "Subscribes to every TOPIC and prints each message as it arrives, one line\n"
    "per message.  Once subscribed it says so on stderr (\"relaygate: subscribed\n"
    "to TOPIC...\") and writes --ready-file, so a script can post from then on.\n"
    "A process never receives its own posts.  Exits 0 after --count messages or when --timeout passes\n"
    "(3 when it passes with fewer than --count, or when the service does not let\n"
    "it finish within a second more).  SIGINT and SIGTERM remove the\n"
    "subscriptions before it exits (status 128 + the signal's number).\n";

std::string topicList(const std::vector<std::string>& topics)
{
    std::string list;
    for (const std::string& topic : topics)
        list += (list.empty() ? "" : ", ") + escapeControls(topic);
    return list;
}

// "2026-12-25T17:58:03.123Z": the time a message was taken from the queue.
std::string utcNow()
{
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const long long millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    char fraction[8];
    std::snprintf(fraction, sizeof fraction, ".%03lldZ", millis);
    return std::string(text, length) + fraction;
}

}  // namespace

int runListenCommand(const std::vector<std::string>& args)
{
    std::vector<std::string> topics;
    std::string domain, count, timeout, readyFile;
    po::options_description options("Options");
    options.add_options()
        ("help,h", "show this help")
        ("count", po::value(&count)->value_name("N"), "exit after N messages")
        ("timeout", po::value(&timeout)->value_name("SECONDS"), "exit after SECONDS")
        ("timestamp", po::bool_switch(), "begin each line with the UTC time the message was taken in "
                                         "(--json: a member receivedAt)")
        ("ready-file", po::value(&readyFile)->value_name("F"),
         "once subscribed, write the file F (the topics, one a line)");
    addOutputOptions(options);
    addDomainOption(options, domain);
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
        wanted = static_cast<unsigned long>(parseFlagNumber("--count", count, 1, 1000000000));
    boost::optional<std::chrono::steady_clock::time_point> deadline;
    long seconds = 0;
    if (parsed.values.count("timeout")) {
        seconds = parseFlagNumber("--timeout", timeout, 1, 31536000);
        deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    }
    const OutputSettings output = outputSettings(parsed);
    const bool timestamp = parsed.values["timestamp"].as<bool>();
    if (timestamp && output.format == OutputFormat::Raw)
        throw UsageError("--timestamp does not go with --raw, which prints the payload alone");
    for (const std::string& topic : topics)
        if (topic.empty())
            throw UsageError("a topic must not be empty");
    // A topic named twice would print each of its messages twice.
    std::sort(topics.begin(), topics.end());
    topics.erase(std::unique(topics.begin(), topics.end()), topics.end());
    // The timeout bounds the whole command, whatever the service does: a
    // service that stalls a subscription or the final unsubscribe cannot
    // keep the tool beyond it (and the grace for winding down).
    std::unique_ptr<Watchdog> watchdog;
    if (deadline)
        watchdog = std::make_unique<Watchdog>(std::chrono::seconds(seconds) + kWindDownGrace, ExitTimedOut,
                                              [seconds] { giveUpLine("listen", seconds); });
    DomainSession session(checkedDomain(parsed, domain));

    TopicListener listener;
    int status = ExitOk;
    bool subscribed = true;
    for (const std::string& topic : topics) {
        std::int32_t code = listener.subscribe(topic);
        if (code != MessageDispatcher::Success) {
            std::cerr << "relaygate: listen failed: cannot subscribe to " << escapeControls(topic) << ": "
                      << errorCodeText(code) << std::endl;
            status = ExitFailure;
            subscribed = false;
            break;
        }
    }
    if (subscribed) {
        std::cerr << "relaygate: subscribed to " << topicList(topics) << std::endl;
        if (!readyFile.empty()) {
            std::string content;
            for (const std::string& topic : topics)
                content += topic + "\n";
            try {
                writeReadyFile(readyFile, content);
            } catch (const CommandFailure& failure) {
                std::cerr << "relaygate: listen failed: " << failure.what() << std::endl;
                status = ExitFailure;
                subscribed = false;
            }
        }
    }

    unsigned long received = 0;
    while (subscribed && (wanted == 0 || received < wanted)) {
        boost::shared_ptr<LocalMessage> message;
        MessageQueue::Wait result = listener.next(deadline, message);
        if (result == MessageQueue::Wait::Stopped) {
            status = 128 + listener.stopSignal();
            break;
        }
        if (result == MessageQueue::Wait::TimedOut) {
            status = wanted != 0 ? ExitTimedOut : ExitOk;
            break;
        }
        ++received;
        errno = 0;
        if (!timestamp)
            std::cout << formatMessage(*message, output);
        else if (output.format == OutputFormat::Json) {
            nlohmann::json line = messageJson(*message);
            line["receivedAt"] = utcNow();
            std::cout << jsonLine(line) << "\n";
        }
        else
            std::cout << utcNow() << " " << formatMessage(*message, output);
        std::cout << std::flush;
        if (!std::cout) {
            // A reader that went away (`listen | head`) has had what it
            // wanted, as with mosquitto_sub; any other failure is one.
            if (errno != EPIPE) {
                std::cerr << "relaygate: listen failed: cannot write the output: " << std::strerror(errno)
                          << std::endl;
                status = ExitFailure;
            }
            break;
        }
    }

    std::int32_t code = listener.unsubscribeAll();
    if (code != MessageDispatcher::Success && listener.anySubscribed()) {
        std::cerr << "relaygate: cannot remove the subscriptions: " << errorCodeText(code) << std::endl;
        if (status == ExitOk)
            status = ExitFailure;
    }
    return status;
}

}  // namespace tool
}  // namespace relaygate
