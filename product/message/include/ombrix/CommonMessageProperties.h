#ifndef OMBRIX_COMMON_MESSAGE_PROPERTIES_H
#define OMBRIX_COMMON_MESSAGE_PROPERTIES_H

#include <cstdint>
#include <string>

#include <ombrix/MessageExport.h>
#include <ombrix/UUId.h>

// The header fields of a message.  A default-constructed set carries a fresh
// random message identifier; copies keep it.
class OMBRIX_MESSAGE_API CommonMessageProperties {
public:
    // Travels as a 32-bit signed integer; values outside the named ones are
    // carried unchanged.
    enum DeliveryMode : std::int32_t {
        BestEffort = 0,
        Reliable = 1
    };

    CommonMessageProperties();
    CommonMessageProperties(const CommonMessageProperties& other);
    CommonMessageProperties& operator=(const CommonMessageProperties& other);
    virtual ~CommonMessageProperties();

    UUId messageId;
    std::string messageType;
    std::string targetTopic;
    std::string replyTopic;
    UUId sessionId;
    DeliveryMode deliveryMode;
};

#endif
