/*
 * Posts one message with a reply topic of its own and prints the first message that arrives there.
 * The order is fixed: load and measure the payload, open the session, subscribe to the reply
 * topic, look for a subscriber of the target topic, post, then wait. A watchdog bounds the steps
 * from subscribing to posting; the wait that follows uses the deadline itself, so that it can end
 * in an answer, a stop signal or a timeout, each with its own exit status.
 */
#include "RequestCommand.h"

#include <chrono>
#include <iostream>
#include <memory>

#include <ombrix/LocalMessage.h>
#include <ombrix/UUId.h>
#include <relaygate/RelaygateAll.h>

#include "CommandLine.h"
#include "DomainSession.h"
#include "ErrorCodes.h"
#include "ExitStatus.h"
#include "MessageFormat.h"
#include "MessageLoop.h"
#include "OutgoingMessage.h"
#include "PayloadOptions.h"
#include "SubscriberCheck.h"
#include "TextEscape.h"
#include "TopicListener.h"
#include "Watchdog.h"

namespace po = boost::program_options;

namespace relaygate {
namespace tool {

namespace {

const char* const kUsage =
    "Usage: relaygate request TOPIC [--text TEXT | --xml ELEMENT | --file PATH | --xml-file PATH]\n"
    "                         [options]\n"
    "\n"
    "Posts a message to TOPIC with a fresh reply topic (\"_reply.\" and a random\n"
    "identifier), waits for the first message posted to that reply topic and\n"
    "prints its payload (--json: the whole message, as listen prints it; -v also\n"
    "says the reply topic on stderr).  A responder is, for example, `relaygate\n"
    "reply TOPIC --text TEXT`.  Before it waits, it asks the service whether TOPIC\n"
    "has a subscriber; when it has none, request ends at once with status 4.\n"
    "\"No subscriber\" means none on this machine: with federation on, subscribers\n"
    "at other sites are not known to the service, so then request waits for\n"
    "--timeout as well.  Exit status 0 when an answer came, 1 when the post or\n"
    "the subscription failed, 3 when --timeout passed first, 4 when TOPIC has no\n"
    "subscriber.\n";

const long long kDefaultTimeoutSeconds = 30;

}  // namespace

int runRequestCommand(const std::vector<std::string>& args)
{
    std::string domain, deliveryMode, timeout;
    PayloadFlags payloadFlags;
    MessageHeader header;
    po::options_description options("Options");
    options.add_options()("help,h", "show this help");
    addPayloadOptions(options, payloadFlags, false);
    addHeaderOptions(options, header, deliveryMode, false);
    options.add_options()("timeout", po::value(&timeout)->value_name("SECONDS"),
                          "give up when no answer came within SECONDS, the post included (default 30)");
    addOutputOptions(options);
    bool verbose = false;
    options.add_options()("verbose,v", po::bool_switch(&verbose), "say on stderr the reply topic, the answer's topic and what was taken off around an XML element");
    addDomainOption(options, domain);
    ParsedArguments parsed = parseTopicArguments(args, options, po::value(&header.topic), 1, ExtraWordHint::Payload);
    if (parsed.help) {
        printHelp(kUsage, options);
        return ExitOk;
    }
    checkHeader(parsed, header, deliveryMode);
    const PayloadSource source = payloadSource(parsed);
    long long seconds = kDefaultTimeoutSeconds;
    if (parsed.values.count("timeout"))
        seconds = parseFlagNumber("--timeout", timeout, 1, 86400);
    OutputSettings output = outputSettings(parsed);
    // A request's answer is its payload, unless the whole message is wanted.
    if (output.format == OutputFormat::Readable)
        output.format = OutputFormat::Raw;
    domain = checkedDomain(parsed, domain);
    const std::uint64_t limit = knownRequestLimit(domain);
    // A random name keeps the answers of requests running at the same time apart. It is set before
    // checkRequestSize so that the measured header already holds it.
    header.replyTopic = "_reply." + UUId::generate().getValue();
    std::vector<std::string> removed;
    boost::shared_ptr<ISerializable> payload = loadPayload(source, payloadFlags, limit, &removed);
    if (verbose)
        for (const std::string& line : removed)
            std::cerr << "relaygate: request: " << line << std::endl;
    checkRequestSize(payload, headerTexts(header), limit);
    DomainSession session(domain);

    // Fixed before subscribing, so the time the next steps take comes off the wait: with 30
    // seconds and 4 of them spent until the post is accepted, 26 are left for the answer.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    TopicListener listener;
    // Shared by the watchdog and the wait below, so both kinds of timeout read the same.
    auto timedOut = [seconds] {
        std::cerr << "relaygate: request: no answer within " << seconds << " seconds" << std::endl;
    };
    // Subscribing and posting may each wait for the library's own limits;
    // the watchdog keeps their sum within --timeout.
    auto watchdog = std::make_unique<Watchdog>(std::chrono::seconds(seconds), ExitTimedOut, timedOut);

    // Must come before the post, or a quick answer could arrive while nobody is subscribed to its
    // topic and be lost.
    std::int32_t code = listener.subscribe(header.replyTopic);
    if (code != MessageDispatcher::Success) {
        // Stopped before the error is written, so a timeout cannot add its own message and status
        // to a failure already being reported.
        watchdog.reset();
        std::cerr << "relaygate: request failed: cannot subscribe to the reply topic: " << errorCodeText(code)
                  << std::endl;
        return ExitFailure;
    }
    // Just a definite None ends the command; with any other result it posts and waits.
    if (localSubscribers(domain, header.topic) == LocalSubscribers::None) {
        watchdog.reset();
        std::cerr << "relaygate: request: no subscriber of " << escapeControls(header.topic)
                  << " at the service; start a responder first (relaygate reply " << escapeControls(header.topic)
                  << " ...)" << std::endl;
        listener.unsubscribeAll();
        return ExitNoSubscriber;
    }
    if (verbose)
        std::cerr << "relaygate: request: posting to " << escapeControls(header.topic) << " with reply topic "
                  << header.replyTopic << std::endl;
    code = MessageDispatcher::getInstance()->postMessage(makeMessage(header, payload));
    if (code != MessageDispatcher::Success) {
        watchdog.reset();
        std::cerr << "relaygate: request failed: " << errorCodeText(code);
        if (code == MessageDispatcher::RequestTooLarge)
            std::cerr << ": " << requestTooLargeDetail(messageBytes(payload, headerTexts(header)), limit);
        std::cerr << std::endl;
        return ExitFailure;
    }
    // From here next keeps to the deadline itself. With the watchdog gone, a timeout takes the
    // ordinary path, on which the subscription is still removed.
    watchdog.reset();

    int status = ExitOk;
    boost::shared_ptr<LocalMessage> answer;
    switch (listener.next(deadline, answer)) {
    case MessageQueue::Wait::Message:
        if (verbose)
            std::cerr << "relaygate: request: answer on " << escapeControls(answer->getTargetTopic())
                      << (answer->getMessageType().empty() ? "" : " [" + escapeControls(answer->getMessageType()) + "]")
                      << std::endl;
        // The flush makes a failed write show in the stream's state, so an answer that could not
        // be printed ends in a failure status.
        std::cout << formatMessage(*answer, output) << std::flush;
        if (!std::cout)
            status = ExitFailure;
        break;
    case MessageQueue::Wait::Stopped:
        // SIGINT (2) gives 130 and SIGTERM (15) gives 143.
        status = 128 + listener.stopSignal();
        break;
    case MessageQueue::Wait::TimedOut:
        timedOut();
        status = ExitTimedOut;
        break;
    }
    // Message, stop and timeout all come through here, so each removes the subscription before
    // returning.
    status = removeSubscriptions(listener, status, "the subscription");
    return status;
}

}  // namespace tool
}  // namespace relaygate
