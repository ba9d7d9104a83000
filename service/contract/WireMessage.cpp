#include "WireMessage.h"

namespace relaygate {
namespace service {

RoutedMessage routedFrom(const ns3__LocalMessageType& wire)
{
    RoutedMessage message;
    message.topic = wire.Topic;
    message.replyTopic = wire.ReplyTopic;
    message.type = wire.Type;
    message.priority = wire.Priority;
    if (wire.DeliveryMode != nullptr) {
        message.hasDeliveryMode = true;
        message.deliveryMode = *wire.DeliveryMode;
    }
    if (wire.SessionId != nullptr) {
        message.hasSessionId = true;
        message.sessionId = *wire.SessionId;
    }
    message.messageId = wire.MessageId;
    if (wire.Payload != nullptr) {
        message.hasPayload = true;
        if (wire.Payload->__any != nullptr) {
            message.hasPayloadXml = true;
            message.payloadXml = wire.Payload->__any;
        }
    }
    return message;
}

ns3__LocalMessageType* wireFrom(struct soap* soap, const RoutedMessage& message)
{
    ns3__LocalMessageType* wire = soap_new_ns3__LocalMessageType(soap);
    if (wire == nullptr)
        return nullptr;
    // The sender's token stays with the service: receivers only compare it
    // with their own, and a token handed to another session would let that
    // session act as the sender.
    wire->Token.clear();
    wire->Topic = message.topic;
    wire->ReplyTopic = message.replyTopic;
    wire->Type = message.type;
    wire->Priority = message.priority;
    if (message.hasDeliveryMode) {
        wire->DeliveryMode = static_cast<int*>(soap_malloc(soap, sizeof(int)));
        if (wire->DeliveryMode == nullptr)
            return nullptr;
        *wire->DeliveryMode = message.deliveryMode;
    }
    if (message.hasSessionId) {
        wire->SessionId = soap_new_std__string(soap);
        if (wire->SessionId == nullptr)
            return nullptr;
        *wire->SessionId = message.sessionId;
    }
    wire->MessageId = message.messageId;
    if (message.hasPayload) {
        wire->Payload = soap_new__ns3__LocalMessageType_Payload(soap);
        if (wire->Payload == nullptr)
            return nullptr;
        // The markup is written from the message itself, not copied: the
        // message outlives the answer it is written into.
        if (message.hasPayloadXml)
            wire->Payload->__any = const_cast<char*>(message.payloadXml.c_str());
    }
    return wire;
}

}  // namespace service
}  // namespace relaygate
