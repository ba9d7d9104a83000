#include "PostCommand.h"

#include <iostream>

#include <boost/shared_ptr.hpp>

#include <ombrix/CommonMessageProperties.h>
#include <ombrix/LocalMessage.h>
#include <ombrix/TextPayload.h>
#include <ombrix/XmlPayload.h>
#include <relaygate/RelaygateAll.h>

#include "CommandLine.h"
#include "ErrorCodes.h"
#include "ExitStatus.h"

namespace po = boost::program_options;

namespace relaygate {
namespace tool {

namespace {

const char* const kUsage =
    "Usage: relaygate post TOPIC [--text TEXT | --xml ELEMENT | --stdin] [options]\n"
    "\n"
    "Posts a message to TOPIC through the domain's dispatcher service, starting\n"
    "the service host when none runs.  Without a payload flag the message has no\n"
    "payload.  Exit status 0 when every post succeeded.\n";

enum class PayloadSource { None, Text, Xml, Stdin };

struct PostSettings {
    std::string topic;
    PayloadSource source = PayloadSource::None;
    std::string payload;
    CommonMessageProperties::DeliveryMode deliveryMode = CommonMessageProperties::BestEffort;
    std::string type;
    std::string replyTopic;
    std::string sessionId;
    unsigned long count = 1;
};

// A payload from text, or an empty pointer and the reason.
boost::shared_ptr<ISerializable> makePayload(PayloadSource source, const std::string& content, std::string& error)
{
    switch (source) {
    case PayloadSource::Text:
    case PayloadSource::Stdin:
        return TextPayload::create(content, error);
    case PayloadSource::Xml:
        return XmlPayload::create(content, error);
    case PayloadSource::None:
        break;
    }
    return boost::shared_ptr<ISerializable>();
}

// Posts `count` messages with this payload; the first failing code, or 0.
std::int32_t postCopies(const PostSettings& settings, const boost::shared_ptr<ISerializable>& payload)
{
    for (unsigned long i = 0; i < settings.count; ++i) {
        // Fresh properties per message, so that each copy has its own id.
        CommonMessageProperties properties;
        properties.targetTopic = settings.topic;
        properties.messageType = settings.type;
        properties.replyTopic = settings.replyTopic;
        properties.deliveryMode = settings.deliveryMode;
        if (!settings.sessionId.empty())
            properties.sessionId = UUId(settings.sessionId);
        boost::shared_ptr<LocalMessage> message(new LocalMessage(properties));
        if (payload)
            message->setPayload(payload);
        std::int32_t code = MessageDispatcher::getInstance()->postMessage(message);
        if (code != MessageDispatcher::Success)
            return code;
    }
    return MessageDispatcher::Success;
}

int reportPostFailure(std::int32_t code)
{
    std::cerr << "relaygate: post failed: " << errorCodeText(code) << std::endl;
    return ExitFailure;
}

}  // namespace

int runPostCommand(const std::vector<std::string>& args)
{
    std::string domain, text, xml, deliveryMode, count;
    PostSettings settings;
    po::options_description options("Options");
    options.add_options()
        ("help,h", "show this help")
        ("text", po::value(&text)->value_name("TEXT"), "a text payload")
        ("xml", po::value(&xml)->value_name("ELEMENT"), "an XML payload: exactly one well-formed element")
        ("stdin", po::bool_switch(), "post one text message per line of standard input")
        ("type", po::value(&settings.type)->value_name("T"), "the message type")
        ("reply-topic", po::value(&settings.replyTopic)->value_name("R"), "the topic that replies should go to")
        ("delivery-mode", po::value(&deliveryMode)->value_name("N"), "the delivery mode, a 32-bit integer (0 best effort, 1 reliable)")
        ("session-id", po::value(&settings.sessionId)->value_name("S"), "the message's session identifier")
        ("count", po::value(&count)->value_name("N"), "post each message N times (default 1)")
        ("domain", po::value(&domain)->value_name("D")->default_value(kDefaultDomain), "the domain");
    po::options_description hidden;
    hidden.add_options()("topic", po::value(&settings.topic), "");
    po::options_description all;
    all.add(options).add(hidden);
    po::positional_options_description positional;
    positional.add("topic", 1);

    ParsedArguments parsed = parseArguments(args, all, positional);
    if (parsed.help) {
        printHelp(kUsage, options);
        return ExitOk;
    }

    if (!parsed.values.count("topic"))
        throw UsageError("a TOPIC is required");
    int sources = (parsed.values.count("text") ? 1 : 0) + (parsed.values.count("xml") ? 1 : 0) +
                  (parsed.values["stdin"].as<bool>() ? 1 : 0);
    if (sources > 1)
        throw UsageError("--text, --xml and --stdin exclude each other");
    if (settings.topic.empty())
        throw UsageError("the topic must not be empty");
    if (parsed.values.count("text")) {
        settings.source = PayloadSource::Text;
        settings.payload = text;
    } else if (parsed.values.count("xml")) {
        settings.source = PayloadSource::Xml;
        settings.payload = xml;
    } else if (parsed.values["stdin"].as<bool>()) {
        settings.source = PayloadSource::Stdin;
    }
    if (parsed.values.count("delivery-mode"))
        settings.deliveryMode =
            static_cast<CommonMessageProperties::DeliveryMode>(parseInt32("--delivery-mode", deliveryMode));
    if (parsed.values.count("count"))
        settings.count = parseUnsigned("--count", count, 1, 1000000);

    // Every value is checked before the first message goes out, so a bad
    // flag never leaves half of the messages posted.
    boost::shared_ptr<ISerializable> payload;
    if (settings.source == PayloadSource::Text || settings.source == PayloadSource::Xml) {
        std::string error;
        payload = makePayload(settings.source, settings.payload, error);
        if (!payload)
            throw UsageError(std::string("the value for ") +
                             (settings.source == PayloadSource::Text ? "--text" : "--xml") + " is invalid: " + error);
    }
    Relaygate::init(checkedDomain(domain));

    if (settings.source != PayloadSource::Stdin) {
        std::int32_t code = postCopies(settings, payload);
        return code == MessageDispatcher::Success ? ExitOk : reportPostFailure(code);
    }

    // One message per line; it stops at the first line that cannot be
    // posted, so everything before that line has been delivered.
    std::string line;
    unsigned long number = 0;
    while (std::getline(std::cin, line)) {
        ++number;
        std::string error;
        boost::shared_ptr<ISerializable> linePayload = makePayload(PayloadSource::Stdin, line, error);
        if (!linePayload) {
            std::cerr << "relaygate: line " << number << " of standard input is not posted: " << error << std::endl;
            return ExitFailure;
        }
        std::int32_t code = postCopies(settings, linePayload);
        if (code != MessageDispatcher::Success)
            return reportPostFailure(code);
    }
    if (std::cin.bad()) {
        std::cerr << "relaygate: cannot read standard input" << std::endl;
        return ExitFailure;
    }
    return ExitOk;
}

}  // namespace tool
}  // namespace relaygate
