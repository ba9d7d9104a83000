/*
 * Turns figures the caller has already gathered into one compact line of JSON, so it needs neither
 * the registry nor its lock.
 */
#include "StatusReport.h"

#include <nlohmann/json.hpp>

namespace relaygate {
namespace service {

std::string statusJson(const StatusInfo& info)
{
    // Made an array from the start: a default value would be written as null, not as an empty
    // list, when there are no topics.
    nlohmann::json topics = nlohmann::json::array();
    for (const auto& topic : info.registry.topics)
        topics.push_back({{"topic", topic.first}, {"subscribers", topic.second}});
    nlohmann::json document = {
        {"domain", info.domain},
        {"port", info.port},
        {"pid", info.pid},
        {"sessions", {{"count", info.registry.queueDepths.size()}, {"queueDepths", info.registry.queueDepths},
                      {"heldPolls", info.registry.heldPolls}}},
        {"topics", topics},
        {"counters",
         {{"received", info.registry.counters.received},
          {"delivered", info.registry.counters.delivered},
          {"dropped", info.registry.counters.dropped},
          {"faults", info.faults}}},
    };
    // With federation off the key is left out altogether, not written as null.
    if (info.federation)
        document["federation"] = federation::federationStatusJson(*info.federation);
    // Topics are client bytes: invalid UTF-8 is replaced rather than thrown on.
    return document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace service
}  // namespace relaygate
