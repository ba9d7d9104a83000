#ifndef RELAYGATED_ROUTED_MESSAGE_H
#define RELAYGATED_ROUTED_MESSAGE_H

#include <memory>
#include <string>

namespace relaygate {
namespace service {

// One routed message, shared read-only by every queue it was copied to.
struct RoutedMessage {
    std::string topic;
    std::string replyTopic;
    std::string type;
    int priority = 0;
    bool hasDeliveryMode = false;
    int deliveryMode = 0;
    bool hasSessionId = false;
    std::string sessionId;
    std::string messageId;
    bool hasPayload = false;       // the "Payload" element was present
    bool hasPayloadXml = false;    // ... and held an element
    std::string payloadXml;        // that element's markup, as read
    bool fromCluster = false;      // taken in from another site, not sent here
};
using RoutedMessagePtr = std::shared_ptr<const RoutedMessage>;

}  // namespace service
}  // namespace relaygate

#endif
