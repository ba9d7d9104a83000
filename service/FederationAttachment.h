#ifndef RELAYGATED_FEDERATION_ATTACHMENT_H
#define RELAYGATED_FEDERATION_ATTACHMENT_H

#include <memory>
#include <string>

#include "Dispatcher.h"
#include "Logger.h"
#include "federation/FederationConfig.h"
#include "federation/FederationLink.h"

namespace relaygate {
namespace service {

// Bridges the dispatcher's registry to the cluster: a link whose inbound
// route queues to the local subscribers, attached to the registry and
// started.  Null and a reason when the link cannot be set up.  Stop the
// link (or drop it) before the dispatcher goes.
std::unique_ptr<federation::FederationLink> startFederation(const federation::FederationConfig& config,
                                                            Dispatcher& dispatcher, Logger& logger,
                                                            std::string& error);

}  // namespace service
}  // namespace relaygate

#endif
