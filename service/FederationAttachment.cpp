#include "FederationAttachment.h"

#include "SendMessageReading.h"

namespace relaygate {
namespace service {

std::unique_ptr<federation::FederationLink> startFederation(const federation::FederationConfig& config,
                                                            Dispatcher& dispatcher, Logger& logger,
                                                            std::string& error)
{
    federation::FederationLink::Events events;
    events.info = [&logger](const std::string& text) { logger.info(text); };
    events.warning = [&logger](const std::string& text) { logger.warning(text); };
    events.error = [&logger](const std::string& text) { logger.error(text); };
    auto inbound = [&dispatcher](RoutedMessage fromCluster, const std::string&) {
        // It came from the network: taken in exactly as a local SendMessage
        // of it would be, or refused as that one would be.
        RoutedMessage message;
        if (!readAsSendMessage(fromCluster, message))
            return false;
        // Queued like local traffic, but never held: the cluster cannot be
        // made to wait, so a full queue loses its oldest (and counts it).
        Wakes wakes;
        dispatcher.sessions().deliverExternal(std::move(message), wakes);
        dispatcher.wake(std::move(wakes));
        return true;
    };
    auto link = std::make_unique<federation::FederationLink>(config, inbound, events);
    dispatcher.attachFederation(link.get());
    if (!link->start(error)) {
        dispatcher.attachFederation(nullptr);
        return nullptr;
    }
    logger.info("federation: site " + link->siteId() + " bridges to the cluster under subject prefix " +
                config.subjectPrefix);
    return link;
}

}  // namespace service
}  // namespace relaygate
