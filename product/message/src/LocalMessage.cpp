/*
 * Takes the header set by value, so later changes to the caller's set do not reach the message.
 */
#include <ombrix/LocalMessage.h>

#include <utility>

// m_payload starts null, so getPayload gives an empty pointer until setPayload is called.
LocalMessage::LocalMessage(CommonMessageProperties properties) : m_properties(std::move(properties)) {}

LocalMessage::~LocalMessage() = default;

const UUId& LocalMessage::getMessageId() const
{
    return m_properties.messageId;
}

const UUId& LocalMessage::getSessionId() const
{
    return m_properties.sessionId;
}

const std::string& LocalMessage::getMessageType() const
{
    return m_properties.messageType;
}

const std::string& LocalMessage::getTargetTopic() const
{
    return m_properties.targetTopic;
}

const std::string& LocalMessage::getReplyTopic() const
{
    return m_properties.replyTopic;
}

CommonMessageProperties::DeliveryMode LocalMessage::getDeliveryMode() const
{
    return m_properties.deliveryMode;
}

void LocalMessage::setPayload(boost::shared_ptr<ISerializable> payload)
{
    // The former payload is freed here if the message was its last owner; an empty pointer clears
    // it.
    m_payload = std::move(payload);
}
