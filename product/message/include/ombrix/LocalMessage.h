/*
 * Pairs a message's header with a payload; the header has getters only, whereas the payload can be
 * set after construction and replaced.
 */
#ifndef OMBRIX_LOCAL_MESSAGE_H
#define OMBRIX_LOCAL_MESSAGE_H

#include <string>

#include <boost/shared_ptr.hpp>

#include <ombrix/CommonMessageProperties.h>
#include <ombrix/ISerializable.h>
#include <ombrix/MessageExport.h>
#include <ombrix/UUId.h>

// A message between components: header properties and an optional payload.
class OMBRIX_MESSAGE_API LocalMessage {
public:
    explicit LocalMessage(CommonMessageProperties properties);
    virtual ~LocalMessage();

    // References returned by these getters point into the message and must not outlive it.
    const UUId& getMessageId() const;
    const UUId& getSessionId() const;
    const std::string& getMessageType() const;
    const std::string& getTargetTopic() const;
    const std::string& getReplyTopic() const;
    CommonMessageProperties::DeliveryMode getDeliveryMode() const;

    // The payload is shared, not copied: the caller's pointer and the message refer to one object.
    void setPayload(boost::shared_ptr<ISerializable> payload);
    boost::shared_ptr<ISerializable> getPayload() const { return m_payload; }

private:
    CommonMessageProperties m_properties;
    boost::shared_ptr<ISerializable> m_payload;
};

#endif
