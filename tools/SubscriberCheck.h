#ifndef RELAYGATE_TOOL_SUBSCRIBER_CHECK_H
#define RELAYGATE_TOOL_SUBSCRIBER_CHECK_H

#include <string>

namespace relaygate {
namespace tool {

enum class LocalSubscribers {
    Some,      // the service counts a subscriber of the topic
    None,      // the service lists its topics in full and this one is not among them
    Unknown    // the service cannot say: no status, a cut list, a cut topic, or
               // federation on (subscribers at other sites are not known)
};

// What the domain's service host says, in its /status, of the topic's
// subscribers on this machine.
LocalSubscribers localSubscribers(const std::string& domain, const std::string& topic);

}  // namespace tool
}  // namespace relaygate

#endif
