#ifndef RELAYGATE_TOOL_STATUS_REPORT_H
#define RELAYGATE_TOOL_STATUS_REPORT_H

#include <string>

#include <boost/optional.hpp>
#include <nlohmann/json.hpp>

namespace relaygate {
namespace tool {

// What `relaygate status` reports about one domain's service host.  Built
// from the service's /status JSON, which is read defensively: a field of the
// wrong type is an error, not a crash or a made-up value.
struct TopicCount {
    std::string topic;
    long long subscribers = 0;
};

struct StatusReport {
    std::string domain;          // the domain asked about
    bool up = false;
    unsigned short port = 0;
    std::string reason;          // why it is down, when it is
    // Only when up:
    std::string servedDomain;    // the domain the service says it serves
    long long pid = 0;
    long long sessionCount = 0;
    std::vector<long long> queueDepths;
    std::vector<TopicCount> topics;
    long long received = 0;
    long long delivered = 0;
    long long dropped = 0;
    long long faults = 0;
};

// Fills the "up" fields from the body of /status; false and a reason in
// `error` when the body is not the JSON the service writes.
bool readStatusJson(const std::string& body, StatusReport& report, std::string& error);

std::string statusTable(const StatusReport& report);
nlohmann::json statusJson(const StatusReport& report);

}  // namespace tool
}  // namespace relaygate

#endif
