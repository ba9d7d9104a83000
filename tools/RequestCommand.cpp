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
#include "OutgoingMessage.h"
#include "PayloadOptions.h"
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
    "prints it like listen.  Exit status 0 when an answer came, 1 when the post\n"
    "or the subscription failed, 3 when --timeout passed first.\n";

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
    addDomainOption(options, domain);
    po::options_description hidden;
    hidden.add_options()("topic", po::value(&header.topic), "");
    po::options_description all;
    all.add(options).add(hidden);
    po::positional_options_description positional;
    positional.add("topic", 1);

    ParsedArguments parsed = parseArguments(args, all, positional);
    if (parsed.help) {
        printHelp(kUsage, options);
        return ExitOk;
    }
    checkHeader(parsed, header, deliveryMode);
    const PayloadSource source = payloadSource(parsed);
    long long seconds = kDefaultTimeoutSeconds;
    if (parsed.values.count("timeout"))
        seconds = parseFlagNumber("--timeout", timeout, 1, 86400);
    const OutputSettings output = outputSettings(parsed);
    domain = checkedDomain(parsed, domain);
    const std::uint64_t limit = knownRequestLimit(domain);
    header.replyTopic = "_reply." + UUId::generate().getValue();
    boost::shared_ptr<ISerializable> payload = loadPayload(source, payloadFlags, limit);
    checkRequestSize(payload, headerTexts(header), limit);
    DomainSession session(domain);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    TopicListener listener;
    auto timedOut = [seconds] {
        std::cerr << "relaygate: request: no answer within " << seconds << " seconds" << std::endl;
    };
    // Subscribing and posting may each wait for the library's own limits;
    // the watchdog keeps their sum within --timeout.
    auto watchdog = std::make_unique<Watchdog>(std::chrono::seconds(seconds), ExitTimedOut, timedOut);

    std::int32_t code = listener.subscribe(header.replyTopic);
    if (code != MessageDispatcher::Success) {
        watchdog.reset();
        std::cerr << "relaygate: request failed: cannot subscribe to the reply topic: " << errorCodeText(code)
                  << std::endl;
        return ExitFailure;
    }
    code = MessageDispatcher::getInstance()->postMessage(makeMessage(header, payload));
    if (code != MessageDispatcher::Success) {
        watchdog.reset();
        std::cerr << "relaygate: request failed: " << errorCodeText(code) << std::endl;
        return ExitFailure;
    }
    watchdog.reset();

    int status = ExitOk;
    boost::shared_ptr<LocalMessage> answer;
    switch (listener.next(deadline, answer)) {
    case MessageQueue::Wait::Message:
        std::cout << formatMessage(*answer, output) << std::flush;
        if (!std::cout)
            status = ExitFailure;
        break;
    case MessageQueue::Wait::Stopped:
        status = 128 + listener.stopSignal();
        break;
    case MessageQueue::Wait::TimedOut:
        timedOut();
        status = ExitTimedOut;
        break;
    }
    code = listener.unsubscribeAll();
    if (code != MessageDispatcher::Success) {
        std::cerr << "relaygate: cannot remove the subscription: " << errorCodeText(code) << std::endl;
        if (status == ExitOk)
            status = ExitFailure;
    }
    return status;
}

}  // namespace tool
}  // namespace relaygate
