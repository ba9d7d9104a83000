#ifndef RELAYGATE_TOOL_STATUS_REPORT_H
#define RELAYGATE_TOOL_STATUS_REPORT_H

#include <string>
#include <utility>
#include <vector>

#include <boost/optional.hpp>
#include <nlohmann/json.hpp>

namespace relaygate {
namespace tool {

// What `relaygate status` reports about one domain's service host.  Built
// from the service's /status JSON, which is read defensively: a field of the
// wrong type is an error, not a crash or a made-up value.  Fields that an
// older relaygated does not write are optional and then not shown.
struct TopicCount {
    std::string topic;
    long long subscribers = 0;
};

// One entry of "sessions.list"; a member the service leaves out stays unset.
struct SessionEntry {
    boost::optional<long long> id, ageSeconds, idleSeconds, queued, queuedBytes, heldPolls, dropped;
    std::vector<std::string> topics;
    // The process behind it.  `processShown` false: the service does not
    // say; true with no pid: the service could not find it.
    bool processShown = false;
    boost::optional<long long> pid;
    boost::optional<std::string> program;
};

// One entry of "busiestTopics": its traffic since the service started.
struct TopicTraffic {
    std::string topic;
    long long subscribers = 0;
    long long routed = 0;
    long long dropped = 0;
};

// "process": what the service host's process uses now.
struct ProcessUse {
    boost::optional<long long> residentBytes, openDescriptors;
    boost::optional<double> cpuSeconds;
};

struct FederationState {
    std::string state;
    std::string server;
    std::vector<std::pair<std::string, long long>> counters;   // reconnects, published, ...
};

struct StatusReport {
    std::string domain;          // the domain asked about
    bool up = false;
    unsigned short port = 0;
    std::string lockFile;        // where the domain's lock is; empty when unknown
    std::string missingStore;    // the domain's store when it does not exist yet (the port is then its default)
    std::string reason;          // why it is down, when it is
    // Only when up:
    std::string servedDomain;    // the domain the service says it serves
    long long pid = 0;
    boost::optional<std::string> version;
    boost::optional<long long> startedBy;        // 0: the service does not know
    boost::optional<long long> uptimeSeconds;
    boost::optional<long long> connectionsOpen, connectionsMax;
    std::vector<std::pair<std::string, long long>> limits;
    long long sessionCount = 0;
    std::vector<long long> queueDepths;
    boost::optional<long long> heldPolls;
    boost::optional<std::vector<SessionEntry>> sessions;
    bool sessionsTruncated = false;
    std::vector<TopicCount> topics;
    bool topicsTruncated = false;
    boost::optional<std::vector<TopicTraffic>> busiestTopics;
    boost::optional<ProcessUse> process;
    // received, delivered, dropped and faults first, then any others.
    std::vector<std::pair<std::string, long long>> counters;
    boost::optional<FederationState> federation;
};

// Fills the "up" fields from the body of /status; false and a reason in
// `error` when the body is not the JSON the service writes.
bool readStatusJson(const std::string& body, StatusReport& report, std::string& error);

// The text of `relaygate status`: a few summary lines, the topics and the
// busiest topics, and with `withSessions` a table of the sessions.
std::string statusTable(const StatusReport& report, bool withSessions);

nlohmann::json statusJson(const StatusReport& report);

// "45 s", "3 min 12 s", "2 h 5 min", "3 d 4 h".
std::string durationText(long long seconds);

// "512 B", "64.0 KiB", "11.2 MiB", "1.5 GiB".
std::string bytesText(long long bytes);

}  // namespace tool
}  // namespace relaygate

#endif
