/*
 * Runs the reply command: it subscribes to a topic and answers the requests taken from it, with a
 * fixed text or with what a command prints. runReplyCommand checks the options, opens the session,
 * subscribes, writes the ready file and hands takeMessages a callback. The callback passes each
 * request to answer, which gets the text from answerText, wraps it as a text payload and posts it
 * to the request's reply topic. A request that gets no answer is reported on stderr, and the
 * callback still returns normally.
 */
#include "ReplyCommand.h"

#include <algorithm>
#include <chrono>
#include <iostream>
#include <memory>

#include <boost/optional.hpp>
#include <boost/pointer_cast.hpp>

#include <ombrix/LocalMessage.h>
#include <ombrix/TextPayload.h>
#include <ombrix/XmlPayload.h>
#include <relaygate/RelaygateAll.h>

#include "CommandLine.h"
#include "CommandRunner.h"
#include "DomainSession.h"
#include "ErrorCodes.h"
#include "ExitStatus.h"
#include "MessageLoop.h"
#include "OutgoingMessage.h"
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
    "Usage: relaygate reply TOPIC (--text TEXT | -- COMMAND [ARG...]) [options]\n"
    "\n"
    "Answers every request posted to TOPIC (`relaygate request TOPIC`, or any\n"
    "message with a reply topic): the answer, a text message, goes to the\n"
    "request's reply topic.  With --text it is always TEXT.  With a COMMAND\n"
    "(after \"--\"), the command runs once per request with the request's payload\n"
    "on its standard input and RELAYGATE_TOPIC, RELAYGATE_REPLY_TOPIC and\n"
    "RELAYGATE_TYPE set; what it prints, less one final newline, is the answer.\n"
    "A command that fails (a status other than 0) sends no answer.  Requests are\n"
    "answered one at a time, in order; a message without a reply topic is not\n"
    "answered.  Once subscribed it says so on stderr (\"relaygate: answering\n"
    "TOPIC\") and writes --ready-file.  Exits 0 after --count requests or when\n"
    "--timeout passes (3 when it passes with fewer than --count, or when the\n"
    "service does not let it finish within a second more); SIGINT and\n"
    "SIGTERM remove the subscription first (status 128 + the signal's number),\n"
    "and send SIGTERM to a command that is running.\n";

// What to answer with: a non-empty command is run for every request, otherwise fixedText is sent.
// runReplyCommand makes sure that exactly one of the two was asked for.
struct Responder {
    std::string fixedText;
    std::vector<std::string> command;
    std::string type;
    bool verbose = false;
};

// The text a command gets on standard input: a text payload's text or an XML payload's element. No
// payload, or one of another type, gives an empty string, so the command still runs with empty
// input.
std::string payloadText(const LocalMessage& message)
{
    boost::shared_ptr<ISerializable> payload = message.getPayload();
    if (auto text = boost::dynamic_pointer_cast<TextPayload>(payload))
        return text->text();
    if (auto xml = boost::dynamic_pointer_cast<XmlPayload>(payload))
        return xml->element();
    return std::string();
}

// The answer's text; false (and a line on stderr) when there is none.
bool answerText(const Responder& responder, const LocalMessage& request, const TopicListener& listener,
                std::string& answer)
{
    if (responder.command.empty()) {
        answer = responder.fixedText;
        return true;
    }
    // The request's topics and type travel in the environment and its payload on standard input,
    // so none of them becomes part of the command's arguments. The callback lets runCommand see
    // that a stop signal has come while the command is running.
    CommandResult result = runCommand(responder.command, payloadText(request),
                                      {{"RELAYGATE_TOPIC", request.getTargetTopic()},
                                       {"RELAYGATE_REPLY_TOPIC", request.getReplyTopic()},
                                       {"RELAYGATE_TYPE", request.getMessageType()}},
                                      [&listener] { return listener.stopSignal() != 0; });
    if (!result.started) {
        std::cerr << "relaygate: reply: cannot run " << escapeControls(responder.command[0]) << ": " << result.error
                  << std::endl;
        return false;
    }
    if (result.exitStatus != 0) {
        std::cerr << "relaygate: reply: " << escapeControls(responder.command[0]) << " exited with status "
                  << result.exitStatus << "; no answer sent to " << escapeControls(request.getReplyTopic())
                  << std::endl;
        return false;
    }
    answer = std::move(result.output);
    // One newline goes, not all: "ok\n\n" is answered as "ok\n", and output of just "\n" as an
    // empty text.
    if (!answer.empty() && answer.back() == '\n')
        answer.pop_back();
    return true;
}

void answer(const Responder& responder, const LocalMessage& request, const TopicListener& listener)
{
    // Checked before the command runs, so a message that names no reply topic starts no process.
    if (request.getReplyTopic().empty()) {
        std::cerr << "relaygate: reply: a message on " << escapeControls(request.getTargetTopic())
                  << " has no reply topic; not answered" << std::endl;
        return;
    }
    std::string text;
    if (!answerText(responder, request, listener, text))
        return;
    std::string error;
    // create can refuse a command's output, which is first known here; a fixed text has already
    // passed the same test at startup.
    boost::shared_ptr<ISerializable> payload = TextPayload::create(text, error);
    if (!payload) {
        std::cerr << "relaygate: reply: the answer is not text a message can carry (" << error
                  << "); no answer sent to " << escapeControls(request.getReplyTopic()) << std::endl;
        return;
    }
    MessageHeader header;
    header.topic = request.getReplyTopic();
    header.type = responder.type;
    std::int32_t code = MessageDispatcher::getInstance()->postMessage(makeMessage(header, payload));
    if (code != MessageDispatcher::Success)
        std::cerr << "relaygate: reply: cannot answer on " << escapeControls(header.topic) << ": "
                  << errorCodeText(code) << std::endl;
    else if (responder.verbose)
        std::cerr << "relaygate: reply: answered on " << escapeControls(header.topic) << std::endl;
}

}  // namespace

int runReplyCommand(const std::vector<std::string>& allArgs)
{
    // Everything after "--" is the command, whatever it looks like.
    auto separator = std::find(allArgs.begin(), allArgs.end(), std::string("--"));
    // Only the words before the separator reach the option parser, so a command's own flags, as in
    // "-- grep -v x", are not taken for options of reply. Without a separator this is the whole
    // list.
    std::vector<std::string> args(allArgs.begin(), separator);
    Responder responder;
    if (separator != allArgs.end())
        responder.command.assign(separator + 1, allArgs.end());

    std::string topic, domain, count, timeout, readyFile;
    po::options_description options("Options");
    options.add_options()
        ("help,h", "show this help")
        ("text", po::value(&responder.fixedText)->value_name("TEXT"), "answer every request with TEXT")
        ("type", po::value(&responder.type)->value_name("T"), "the answers' message type")
        ("count", po::value(&count)->value_name("N"), "exit after answering N requests")
        ("timeout", po::value(&timeout)->value_name("SECONDS"), "exit after SECONDS")
        ("ready-file", po::value(&readyFile)->value_name("F"), "write the file F once subscribed")
        ("verbose,v", po::bool_switch(&responder.verbose), "say on stderr what each request got and when the session with the service was renewed");
    addDomainOption(options, domain);
    ParsedArguments parsed = parseTopicArguments(args, options, po::value(&topic), 1);
    if (parsed.help) {
        printHelp(kUsage, options);
        return ExitOk;
    }
    if (!parsed.values.count("topic"))
        throw UsageError("a TOPIC is required");
    if (topic.empty())
        throw UsageError("the topic must not be empty");
    const bool fixed = parsed.values.count("text") != 0;
    // True in the two wrong cases: both were given (true == true) or neither (false == false). A
    // bare "--" with nothing after it leaves the command empty and counts as none.
    if (fixed == !responder.command.empty())
        throw UsageError(fixed ? "--text and a COMMAND exclude each other"
                               : "the answer is given with --text TEXT or as a command after \"--\"");
    // The payload made here is thrown away; the test makes a bad text a usage error before any
    // session is opened.
    if (fixed) {
        std::string error;
        if (!TextPayload::create(responder.fixedText, error))
            throw UsageError("the value for --text is invalid: " + error);
    }
    const MessageLimits limits = messageLimits(parsed, count, timeout);
    // As for listen: the timeout bounds the whole command.
    std::unique_ptr<Watchdog> watchdog = windDownWatchdog(limits, "reply");
    DomainSession session(checkedDomain(parsed, domain));

    // Declared after the session, so it is destroyed before the session is.
    TopicListener listener;
    std::int32_t code = listener.subscribe(topic);
    if (code != MessageDispatcher::Success) {
        std::cerr << "relaygate: reply failed: cannot subscribe to " << escapeControls(topic) << ": "
                  << errorCodeText(code) << std::endl;
        return ExitFailure;
    }
    std::cerr << "relaygate: answering " << escapeControls(topic) << std::endl;
    int status = ExitOk;
    // A failure here is caught rather than passed on, so that control still reaches
    // removeSubscriptions below.
    try {
        if (!readyFile.empty())
            writeReadyFile(readyFile, topic + "\n");
    } catch (const CommandFailure& failure) {
        std::cerr << "relaygate: reply failed: " << failure.what() << std::endl;
        status = ExitFailure;
    }

    if (status == ExitOk)
        status = takeMessages(listener, limits, [&](const LocalMessage& request) {
            if (responder.verbose)
                std::cerr << "relaygate: reply: request on " << escapeControls(request.getTargetTopic())
                          << " for " << escapeControls(request.getReplyTopic()) << std::endl;
            answer(responder, request, listener);
            MessageOutcome outcome;
            // A request counts even when its command failed and no answer was sent, so with
            // --count 2 one failure and one answer make two. A message without a reply topic does
            // not count.
            outcome.counted = !request.getReplyTopic().empty();
            return outcome;
        }, responder.verbose);

    // Takes the status so far and returns the one to exit with, also after a ready file failure.
    status = removeSubscriptions(listener, status, "the subscription");
    return status;
}

}  // namespace tool
}  // namespace relaygate
