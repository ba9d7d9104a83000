/*
 * Runs `relaygate listen`: it turns the arguments into topics, limits and output settings,
 * subscribes to every topic, prints messages until something ends the wait, then unsubscribes. All
 * argument checks come before the watchdog and the DomainSession, so a usage mistake ends the
 * command before a session is opened. From the first subscription on, failures are kept in
 * `status` and `subscribed` instead of being thrown, so that control still reaches
 * removeSubscriptions. The printing callback reports back to takeMessages through a
 * MessageOutcome.
 */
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
#include "MessageLoop.h"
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

// Topics are escaped because this list goes to a terminal line; the ready file gets them
// unescaped.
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
    // Taken from the same `now` as the seconds, so both parts describe one instant; the remainder
    // keeps the part below a second, so 12345 ms gives 345.
    const long long millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    // gmtime_r fills this local struct, where gmtime would use a buffer shared by the whole
    // process.
    std::tm parts{};
    gmtime_r(&seconds, &parts);
    char text[32];
    const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    char fraction[8];
    // Padded to three digits so that 7 ms reads ".007Z", not ".7Z"; with the terminating null that
    // takes 6 of the 8 bytes.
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
         "once subscribed, write the file F (the topics, one a line)")
        ("verbose,v", po::bool_switch(), "say on stderr each time the session with the service was renewed");
    addOutputOptions(options);
    addDomainOption(options, domain);
    ParsedArguments parsed = parseTopicArguments(args, options, po::value(&topics)->multitoken(), -1);
    // Help is answered before the topic check, so `listen --help` works without a TOPIC.
    if (parsed.help) {
        printHelp(kUsage, options);
        return ExitOk;
    }
    if (topics.empty())
        throw UsageError("at least one TOPIC is required");
    // The deadline is fixed here, so the time spent opening the session and subscribing counts
    // against --timeout.
    const MessageLimits limits = messageLimits(parsed, count, timeout);
    const OutputSettings output = outputSettings(parsed);
    // A bool_switch has the default false, so as<bool>() is valid even when the flag was not
    // given.
    const bool timestamp = parsed.values["timestamp"].as<bool>();
    const bool verbose = parsed.values["verbose"].as<bool>();
    if (timestamp && output.format == OutputFormat::Raw)
        throw UsageError("--timestamp does not go with --raw, which prints the payload alone");
    for (const std::string& topic : topics)
        if (topic.empty())
            throw UsageError("a topic must not be empty");
    // A topic named twice would print each of its messages twice.
    std::sort(topics.begin(), topics.end());
    // std::unique drops equal neighbours only, which is why the sort must come first. `b a b`
    // becomes `a b`, and subscribing, the stderr line and the ready file all follow this sorted
    // order.
    topics.erase(std::unique(topics.begin(), topics.end()), topics.end());
    // Declared before the session and the listener, so it is destroyed after them and still exists
    // while they are torn down. It is null without --timeout.
    std::unique_ptr<Watchdog> watchdog = windDownWatchdog(limits, "listen");
    DomainSession session(checkedDomain(parsed, domain));

    TopicListener listener;
    int status = ExitOk;
    // Turns false when a subscription or the ready file fails. That skips taking messages but not
    // the removal at the end, which covers the topics subscribed before the failure.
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
    // The announcement and the ready file wait until every topic is subscribed, since a script may
    // post as soon as it sees either.
    if (subscribed) {
        std::cerr << "relaygate: subscribed to " << topicList(topics) << std::endl;
        if (!readyFile.empty()) {
            std::string content;
            for (const std::string& topic : topics)
                content += topic + "\n";
            // Caught here and not left to the caller, because the subscriptions exist by now and
            // an exception would jump over removeSubscriptions.
            try {
                writeReadyFile(readyFile, content);
            } catch (const CommandFailure& failure) {
                std::cerr << "relaygate: listen failed: " << failure.what() << std::endl;
                status = ExitFailure;
                subscribed = false;
            }
        }
    }

    if (subscribed)
        status = takeMessages(listener, limits, [&](const LocalMessage& message) {
            MessageOutcome outcome;
            // Cleared so that the value read after the flush comes from writing this message and
            // not from an earlier call.
            errno = 0;
            if (!timestamp)
                std::cout << formatMessage(message, output);
            else if (output.format == OutputFormat::Json) {
                // Built as an object first so that receivedAt becomes a member of it; a prefix as
                // in the readable form would make the line invalid JSON.
                nlohmann::json line = messageJson(message);
                line["receivedAt"] = utcNow();
                std::cout << jsonLine(line) << "\n";
            }
            else
                std::cout << utcNow() << " " << formatMessage(message, output);
            // Flushed per message so that a reader on a pipe gets each one at once, and so that a
            // failed write shows up in the check below for this message, not a later one.
            std::cout << std::flush;
            // The stream keeps its failed state, so every later message would be lost too; both
            // cases below therefore set stopWith and end the loop.
            if (!std::cout) {
                // A reader that went away (`listen | head`) has had what it
                // wanted, as with mosquitto_sub; any other failure is one.
                outcome.stopWith = ExitOk;
                if (errno != EPIPE) {
                    std::cerr << "relaygate: listen failed: cannot write the output: " << std::strerror(errno)
                              << std::endl;
                    outcome.stopWith = ExitFailure;
                }
            }
            return outcome;
        }, verbose);

    // Reached on success and failure alike. A status that already tells of a failure, a timeout or
    // a signal is kept even if unsubscribing fails as well.
    status = removeSubscriptions(listener, status, "the subscriptions");
    return status;
}

}  // namespace tool
}  // namespace relaygate
