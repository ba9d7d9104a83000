/*
 * Runs the post command: it parses the words, checks the flag values, then posts one payload or
 * one message per input line through the dispatcher. The payload of a single post is loaded and
 * measured before a session is opened, whereas with lines the session comes first and postLines
 * builds, measures and posts line by line. Both ways end in postCopies, which does the posting and
 * counts accepted messages in the PostProgress of the shared PostRun. An optional watchdog reads
 * that count when the time is up, so PostRun must outlive it.
 */
#include "PostCommand.h"

#include <iostream>
#include <memory>
#include <mutex>

#include <boost/shared_ptr.hpp>

#include <ombrix/LocalMessage.h>
#include <ombrix/TextPayload.h>
#include <relaygate/RelaygateAll.h>

#include "CommandLine.h"
#include "DomainSession.h"
#include "ErrorCodes.h"
#include "ExitStatus.h"
#include "MessageFormat.h"
#include "OutgoingMessage.h"
#include "PayloadOptions.h"
#include "Watchdog.h"

namespace po = boost::program_options;

namespace relaygate {
namespace tool {

namespace {

const char* const kUsage =
    "Usage: relaygate post TOPIC [--text TEXT | --xml ELEMENT | --file PATH | --xml-file PATH | --stdin]\n"
    "                      [options]\n"
    "\n"
    "Posts a message to TOPIC through the domain's dispatcher service, starting\n"
    "the service host when none runs.  Without a payload flag the message has no\n"
    "payload.  --file and --xml-file read a whole file (or, given '-', the whole\n"
    "standard input) as one message; --stdin posts one message per line.\n"
    "Exit status 0 when every post succeeded, 1 when one failed, 3 when --timeout\n"
    "passed first.\n";

// Counts what was posted, for the line printed when --timeout passes.
struct PostProgress {
    // Guards accepted, which the posting code raises while the timeout callback may be reading it.
    std::mutex mutex;
    unsigned long accepted = 0;
};

// One run's settings and counter, passed by reference throughout; the mutex inside makes it
// impossible to copy.
struct PostRun {
    MessageHeader header;
    unsigned long count = 1;
    bool json = false;
    std::uint64_t limit = 0;
    PostProgress progress;
};

// Posts `count` copies, each with its own message id; the first failing
// code, or 0.  The error line is written here, on the thread that made the
// call, so that it can give the library's reason.
std::int32_t postCopies(PostRun& run, const boost::shared_ptr<ISerializable>& payload)
{
    for (unsigned long i = 0; i < run.count; ++i) {
        boost::shared_ptr<LocalMessage> message = makeMessage(run.header, payload);
        std::int32_t code = MessageDispatcher::getInstance()->postMessage(message);
        // Taken after the post has returned, so a slow post does not hold up other output. The
        // progress mutex is locked inside this one; code that needs both must keep that order or
        // risk a deadlock.
        std::lock_guard<std::mutex> output(outputMutex());
        if (code != MessageDispatcher::Success) {
            std::cerr << "relaygate: post failed: " << errorCodeText(code);
            if (code == MessageDispatcher::RequestTooLarge)
                std::cerr << ": " << requestTooLargeDetail(messageBytes(payload, headerTexts(run.header)), run.limit);
            std::cerr << std::endl;
            return code;
        }
        {
            // The enclosing scope frees the counter before anything goes to standard output, so a
            // blocked reader of that output cannot keep the timeout callback waiting for this
            // mutex.
            std::lock_guard<std::mutex> lock(run.progress.mutex);
            ++run.progress.accepted;
        }
        if (run.json)
            std::cout << jsonLine({{"topic", run.header.topic}, {"messageId", message->getMessageId().getValue()}})
                      << std::endl;
    }
    return MessageDispatcher::Success;
}

// One message per line; it stops at the first line that cannot be posted,
// so everything before that line has been delivered.
int postLines(PostRun& run)
{
    std::string line;
    unsigned long number = 0;
    // A last line without a newline is still posted, and empty input posts nothing and ends with
    // success.
    while (std::getline(std::cin, line)) {
        ++number;
        std::string error;
        boost::shared_ptr<ISerializable> payload = TextPayload::create(line, error);
        if (!payload) {
            std::lock_guard<std::mutex> output(outputMutex());
            std::cerr << "relaygate: line " << number << " of standard input is not posted: " << error << std::endl;
            return ExitFailure;
        }
        // Measured for each line, since each makes a payload of its own size.
        checkRequestSize(payload, headerTexts(run.header), run.limit);
        // With --count 3, two input lines give six posts: the first line three times, then the
        // second.
        if (postCopies(run, payload) != MessageDispatcher::Success)
            return ExitFailure;
    }
    // getline ends the loop on end of input and on a read error alike; bad() tells the error
    // apart.
    if (std::cin.bad()) {
        std::lock_guard<std::mutex> output(outputMutex());
        std::cerr << "relaygate: cannot read standard input" << std::endl;
        return ExitFailure;
    }
    return ExitOk;
}

}  // namespace

int runPostCommand(const std::vector<std::string>& args)
{
    std::string domain, deliveryMode, count, timeout;
    PayloadFlags payloadFlags;
    PostRun run;
    po::options_description options("Options");
    options.add_options()("help,h", "show this help");
    addPayloadOptions(options, payloadFlags, true);
    addHeaderOptions(options, run.header, deliveryMode, true);
    options.add_options()
        ("count", po::value(&count)->value_name("N"), "post each message N times (default 1)")
        ("timeout", po::value(&timeout)->value_name("SECONDS"),
         "give up when the whole post has not finished after SECONDS")
        ("json", po::bool_switch(), "print one JSON object per posted message: topic and message id")
        ("verbose,v", po::bool_switch(), "say on stderr what was taken off around an XML element");
    addDomainOption(options, domain);
    ParsedArguments parsed = parseTopicArguments(args, options, po::value(&run.header.topic), 1, ExtraWordHint::Payload);
    if (parsed.help) {
        printHelp(kUsage, options);
        return ExitOk;
    }

    // Every value is checked before the first message goes out, so a bad
    // flag never leaves half of the messages posted.
    checkHeader(parsed, run.header, deliveryMode);
    const PayloadSource source = payloadSource(parsed);
    if (parsed.values.count("count"))
        run.count = static_cast<unsigned long>(parseFlagNumber("--count", count, 1, 1000000));
    long long seconds = 0;
    if (parsed.values.count("timeout"))
        seconds = parseFlagNumber("--timeout", timeout, 1, 86400);
    // bool_switch gives the flag a default of false, so it can be read even when it was not
    // passed.
    run.json = parsed.values["json"].as<bool>();
    domain = checkedDomain(parsed, domain);
    run.limit = knownRequestLimit(domain);

    // The watchdog bounds everything from here on: reading the payload,
    // starting the service host, opening the session and every post.
    std::unique_ptr<Watchdog> watchdog;
    if (seconds > 0) {
        // The count is captured by reference, to be read when the time is up; the rest is fixed by
        // now and copied. run is declared before watchdog and so destroyed after it, also when an
        // exception leaves this function.
        PostProgress& progress = run.progress;
        const unsigned long total = run.count;
        const bool lines = source == PayloadSource::Lines;
        watchdog = std::make_unique<Watchdog>(std::chrono::seconds(seconds), ExitTimedOut, [&progress, total,
                                                                                             lines, seconds] {
            std::lock_guard<std::mutex> lock(progress.mutex);
            // For lines no total is known: one accepted reads "1 message accepted", while --count
            // 3 reads "1 of 3 messages accepted".
            std::cerr << "relaygate: post did not finish within " << seconds << " seconds: " << progress.accepted;
            if (!lines)
                std::cerr << " of " << total;
            std::cerr << " message" << (progress.accepted == 1 && lines ? "" : "s")
                      << " accepted, and the one under way may or may not have been" << std::endl;
        });
    }

    int status = ExitOk;
    if (source == PayloadSource::Lines) {
        DomainSession session(domain);
        status = postLines(run);
    } else {
        std::vector<std::string> removed;
        boost::shared_ptr<ISerializable> payload = loadPayload(source, payloadFlags, run.limit, &removed);
        if (parsed.values["verbose"].as<bool>())
            for (const std::string& line : removed)
                std::cerr << "relaygate: post: " << line << std::endl;
        checkRequestSize(payload, headerTexts(run.header), run.limit);
        DomainSession session(domain);
        status = postCopies(run, payload) == MessageDispatcher::Success ? ExitOk : ExitFailure;
    }
    // Both branches have closed their session by now, so closing it is still under the timeout.
    watchdog.reset();
    return status;
}

}  // namespace tool
}  // namespace relaygate
