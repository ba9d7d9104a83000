/*
 * Turns a received message into the text that is written for it: an escaped line, a JSON object or
 * the bare payload. outputSettings reduces the flags to an OutputSettings, and formatMessage picks
 * the form from it. All three forms get at the payload through viewPayload, so a new payload kind
 * has to be added there. Escaping belongs to the readable form; JSON relies on its own quoting,
 * and raw output is left unchanged.
 */
#include "MessageFormat.h"

#include <boost/pointer_cast.hpp>

#include <ombrix/LocalMessage.h>
#include <ombrix/TextPayload.h>
#include <ombrix/XmlPayload.h>

#include "TextEscape.h"

namespace relaygate {
namespace tool {

namespace {

// Borrows the string inside the payload instead of copying it, so a view may be used only while
// the message still holds that payload.
struct PayloadView {
    const char* kind;
    const std::string* content;   // null without a payload
};

PayloadView viewPayload(const LocalMessage& message)
{
    boost::shared_ptr<ISerializable> payload = message.getPayload();
    if (auto text = boost::dynamic_pointer_cast<TextPayload>(payload))
        return {"text", &text->text()};
    if (auto xml = boost::dynamic_pointer_cast<XmlPayload>(payload))
        return {"xml", &xml->element()};
    // Casting a null pointer gives null, so a message without a payload also ends up here, as
    // "none"; a payload of some other class is "unknown".
    return {payload ? "unknown" : "none", nullptr};
}

}  // namespace

void addOutputOptions(boost::program_options::options_description& options)
{
    namespace po = boost::program_options;
    options.add_options()
        ("json", po::bool_switch(), "print one JSON object per message")
        ("raw", po::bool_switch(), "print only each payload, unchanged, and a newline")
        ("no-newline", po::bool_switch(), "with --raw: no newline after a payload");
}

OutputSettings outputSettings(const ParsedArguments& parsed)
{
    OutputSettings settings;
    const bool json = parsed.values["json"].as<bool>();
    const bool raw = parsed.values["raw"].as<bool>();
    if (json && raw)
        throw UsageError("--json and --raw exclude each other");
    // Together with the check above, this means `newline` can be false only for the Raw format,
    // the one case where formatMessage looks at it.
    if (parsed.values["no-newline"].as<bool>() && !raw)
        throw UsageError("--no-newline needs --raw");
    settings.format = json ? OutputFormat::Json : raw ? OutputFormat::Raw : OutputFormat::Readable;
    settings.newline = !parsed.values["no-newline"].as<bool>();
    return settings;
}

std::string formatMessage(const LocalMessage& message, const OutputSettings& settings)
{
    switch (settings.format) {
    case OutputFormat::Json:
        return jsonLine(messageJson(message)) + "\n";
    case OutputFormat::Raw: {
        PayloadView payload = viewPayload(message);
        // A message without a payload still counts as an empty one: it prints a blank line, or
        // nothing at all with --no-newline.
        std::string out = payload.content != nullptr ? *payload.content : std::string();
        return settings.newline ? out + "\n" : out;
    }
    case OutputFormat::Readable:
        break;
    }
    return readableLine(message) + "\n";
}

std::string readableLine(const LocalMessage& message)
{
    // Topic and type come from the sender just as the payload does, so they are escaped too. Topic
    // `news`, type `alert` and text `hi` give "news [alert]: hi".
    std::string line = escapeControls(message.getTargetTopic());
    if (!message.getMessageType().empty())
        line += " [" + escapeControls(message.getMessageType()) + "]";
    line += ": ";
    PayloadView payload = viewPayload(message);
    // An empty text has non-null content and leaves nothing after the colon. Only null content
    // gets to the test of the first letter, which tells "none" from "unknown".
    if (payload.content != nullptr)
        line += escapeControls(*payload.content);
    else
        line += std::string("(") + (payload.kind[0] == 'n' ? "no payload" : "payload of unknown kind") + ")";
    return line;
}

nlohmann::json messageJson(const LocalMessage& message)
{
    PayloadView payload = viewPayload(message);
    nlohmann::json object = {
        {"topic", message.getTargetTopic()},
        {"replyTopic", message.getReplyTopic()},
        {"type", message.getMessageType()},
        {"deliveryMode", static_cast<std::int32_t>(message.getDeliveryMode())},
        {"sessionId", message.getSessionId().getValue()},
        {"payloadType", payload.kind},
    };
    // The member is set to null instead of being left out, for "unknown" as well as "none", so
    // readers find the same members in every object.
    object["payload"] = payload.content != nullptr ? nlohmann::json(*payload.content) : nlohmann::json(nullptr);
    return object;
}

std::string jsonLine(const nlohmann::json& value)
{
    // Indent -1 keeps the object on one line, and line breaks inside strings are escaped by JSON
    // itself. The `false` leaves non-ASCII characters as UTF-8; the default error handler would
    // throw on invalid bytes.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tool
}  // namespace relaygate
