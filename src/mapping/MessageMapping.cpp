#include "mapping/MessageMapping.h"

#include <cstring>
#include <utility>

#include <ombrix/CommonMessageProperties.h>
#include <ombrix/Serializer.h>

#include "protocol/KeptBuffer.h"

boost::shared_ptr<ns3__LocalMessageType> toWireMessage(boost::shared_ptr<LocalMessage> message,
                                                       std::string token, struct soap* soap)
{
    boost::shared_ptr<ns3__LocalMessageType> wire(new ns3__LocalMessageType());
    wire->Token = std::move(token);
    wire->Topic = message->getTargetTopic();
    wire->Type = message->getMessageType();
    wire->ReplyTopic = message->getReplyTopic();

    // The optional members live in the context's per-call memory; when it
    // runs out they stay absent rather than failing the post.
    wire->SessionId = soap_new_std__string(soap);
    if (wire->SessionId != nullptr)
        *wire->SessionId = message->getSessionId().getValue();
    wire->DeliveryMode = soap_new_int(soap);
    if (wire->DeliveryMode != nullptr)
        *wire->DeliveryMode = static_cast<int>(message->getDeliveryMode());

    wire->MessageId = message->getMessageId().getValue();

    std::string text = Serializer::getInstance()->serialize(message->getPayload());
    if (!text.empty()) {
        wire->Payload = soap_new__ns3__LocalMessageType_Payload(soap);
        if (wire->Payload != nullptr) {
            // The wire carries a C string: the text ends at its first zero
            // byte.  The serialized text itself moves into the call's
            // memory, so that a large payload is not copied once more.
            std::string* kept = soap_new_std__string(soap);
            if (kept != nullptr) {
                *kept = std::move(text);
                wire->Payload->__any = &(*kept)[0];
            } else {
                const std::size_t length = std::strlen(text.c_str());
                char* any = static_cast<char*>(soap_malloc(soap, length + 1));
                if (any != nullptr) {
                    std::memcpy(any, text.c_str(), length);
                    any[length] = '\0';
                }
                wire->Payload->__any = any;
            }
        }
    }
    return wire;
}

namespace {

// gSOAP's reader gives an empty text rather than null for a "ns3:Payload"
// without a child element; both mean that there is no payload.
bool holdsElement(const char* any)
{
    if (any == nullptr)
        return false;
    for (; *any != '\0'; ++any) {
        if (*any != ' ' && *any != '\t' && *any != '\n' && *any != '\r')
            return true;
    }
    return false;
}

}  // namespace

boost::shared_ptr<LocalMessage> toLocalMessage(const ns3__LocalMessageType& wire)
{
    CommonMessageProperties properties;
    properties.messageType = wire.Type;
    properties.targetTopic = wire.Topic;
    properties.replyTopic = wire.ReplyTopic;
    if (wire.SessionId != nullptr)
        properties.sessionId.setValue(*wire.SessionId);
    properties.deliveryMode = wire.DeliveryMode != nullptr
                                  ? static_cast<CommonMessageProperties::DeliveryMode>(*wire.DeliveryMode)
                                  : CommonMessageProperties::BestEffort;

    boost::shared_ptr<LocalMessage> message(new LocalMessage(properties));
    if (wire.Payload != nullptr && holdsElement(wire.Payload->__any)) {
        // assign() rather than the constructor from a C string: the latter
        // instantiates a libstdc++ member template that the library would
        // export.
        thread_local std::string text;
        text.assign(wire.Payload->__any);
        boost::shared_ptr<ISerializable> payload = Serializer::getInstance()->deserialize(text);
        relaygate::releaseKeptBuffer(text);
        if (payload)
            message->setPayload(payload);
    }
    return message;
}
