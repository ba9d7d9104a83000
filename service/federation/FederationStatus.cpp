#include "FederationStatus.h"

namespace relaygate {
namespace federation {

nlohmann::json federationStatusJson(const FederationStatus& status)
{
    return {{"state", status.state},
            {"server", status.server},
            {"error", status.error},
            {"queued", status.queued},
            {"pending", status.pending},
            {"reconnects", status.reconnects},
            {"published", status.published},
            {"received", status.received},
            {"dropped", status.dropped},
            {"lost", status.lost},
            {"duplicates", status.duplicates},
            {"refused", status.refused},
            {"echoes", status.echoes},
            {"subscriptions", status.subscriptions}};
}

}  // namespace federation
}  // namespace relaygate
