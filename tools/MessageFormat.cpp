#include "MessageFormat.h"

#include <boost/pointer_cast.hpp>

#include <ombrix/LocalMessage.h>
#include <ombrix/TextPayload.h>
#include <ombrix/XmlPayload.h>

#include "TextEscape.h"

namespace relaygate {
namespace tool {

namespace {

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
    return {payload ? "unknown" : "none", nullptr};
}

}  // namespace

std::string readableLine(const LocalMessage& message)
{
    std::string line = escapeControls(message.getTargetTopic());
    if (!message.getMessageType().empty())
        line += " [" + escapeControls(message.getMessageType()) + "]";
    line += ": ";
    PayloadView payload = viewPayload(message);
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
    object["payload"] = payload.content != nullptr ? nlohmann::json(*payload.content) : nlohmann::json(nullptr);
    return object;
}

std::string jsonLine(const nlohmann::json& value)
{
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace tool
}  // namespace relaygate
