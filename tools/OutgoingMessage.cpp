/*
 * Builds the header and the message object for commands that send. The calls go in order:
 * addHeaderOptions binds the flags to a MessageHeader, checkHeader validates it after parsing, and
 * makeMessage copies it into a LocalMessage. headerTexts feeds the same header to the size check.
 */
#include "OutgoingMessage.h"

#include <limits>

#include <ombrix/LocalMessage.h>

namespace po = boost::program_options;

namespace relaygate {
namespace tool {

// The options keep pointers to `header` and `deliveryMode`, so both must stay alive until parsing
// is done. The topic is not registered here, yet checkHeader looks it up under the name "topic",
// so the caller has to provide that option.
void addHeaderOptions(po::options_description& options, MessageHeader& header, std::string& deliveryMode,
                      bool withReplyTopic)
{
    options.add_options()("type", po::value(&header.type)->value_name("T"), "the message type");
    if (withReplyTopic)
        options.add_options()("reply-topic", po::value(&header.replyTopic)->value_name("R"),
                              "the topic that replies should go to");
    options.add_options()
        ("delivery-mode", po::value(&deliveryMode)->value_name("N"),
         "the delivery mode, a 32-bit integer carried to receivers as it is; the service does not act on it "
         "(1, 'reliable', is delivered like 0, 'best effort')")
        ("session-id", po::value(&header.sessionId)->value_name("S"), "the message's session identifier");
}

void checkHeader(const ParsedArguments& parsed, MessageHeader& header, const std::string& deliveryMode)
{
    // A missing topic and an empty one (`""`) are told apart, since count() is also nonzero for an
    // empty value.
    if (!parsed.values.count("topic"))
        throw UsageError("a TOPIC is required");
    if (header.topic.empty())
        throw UsageError("the topic must not be empty");
    // Without the flag the header keeps BestEffort. The check covers the 32-bit range, not whether
    // the number is a named mode.
    if (parsed.values.count("delivery-mode"))
        header.deliveryMode = static_cast<CommonMessageProperties::DeliveryMode>(
            parseFlagNumber("--delivery-mode", deliveryMode, std::numeric_limits<std::int32_t>::min(),
                            std::numeric_limits<std::int32_t>::max()));
}

boost::shared_ptr<LocalMessage> makeMessage(const MessageHeader& header,
                                            const boost::shared_ptr<ISerializable>& payload)
{
    CommonMessageProperties properties;   // a fresh message id
    properties.targetTopic = header.topic;
    properties.messageType = header.type;
    properties.replyTopic = header.replyTopic;
    properties.deliveryMode = header.deliveryMode;
    // An empty identifier means the flag was not given or had no text; the properties then keep
    // the session id they were constructed with.
    if (!header.sessionId.empty())
        properties.sessionId = UUId(header.sessionId);
    boost::shared_ptr<LocalMessage> message(new LocalMessage(properties));
    if (payload)
        message->setPayload(payload);
    return message;
}

std::string headerTexts(const MessageHeader& header)
{
    // Joined without separators because the size check uses nothing but the length; topic `ab` and
    // type `c` count as 3 bytes.
    return header.topic + header.type + header.replyTopic + header.sessionId;
}

}  // namespace tool
}  // namespace relaygate
