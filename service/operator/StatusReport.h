#ifndef RELAYGATED_STATUS_REPORT_H
#define RELAYGATED_STATUS_REPORT_H

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "ProcessFigures.h"
#include "ServiceConfig.h"
#include "SessionRegistry.h"
#include "federation/FederationStatus.h"

namespace relaygate {
namespace service {

struct ConnectionCounts;

struct StatusInfo {
    std::string domain;
    std::string version;
    unsigned short port = 0;
    long pid = 0;
    long startedBy = 0;
    std::chrono::seconds uptime{0};
    ServiceConfig config;
    std::size_t connectionsOpen = 0;
    std::size_t connectionsMax = 0;
    std::uint64_t refusedOtherUser = 0;
    std::uint64_t refusedBusy = 0;
    RegistrySnapshot registry;
    std::uint64_t faults = 0;
    std::uint64_t refusedRequests = 0;
    std::optional<federation::FederationStatus> federation;   // absent when federation is off
    ProcessFigures process;
};

// Topics in the reports are cut to this many bytes, and lists to this many
// entries, so that the report stays small whatever clients subscribe.
constexpr std::size_t kReportedTopicBytes = 256;
constexpr std::size_t kReportedEntries = 1000;
// A session's list names at most this many of its topics, and all the
// sessions' lists together at most this many bytes of names (as written in
// the document); the rest is counted.
constexpr std::size_t kReportedTopicsPerSession = 32;
constexpr std::size_t kReportedSessionTopicBytes = 1u << 20;

// The traffic of this many of the busiest topics is reported, with at most
// this many bytes of their names (as written in the document).
constexpr std::size_t kReportedBusiestTopics = 100;
constexpr std::size_t kReportedBusiestTopicBytes = 64u << 10;

// What the reports need of the registry.
SnapshotBounds reportedBounds();

// The JSON document of GET /status.  It holds counts, limits and topic
// names only, never a token.
std::string statusJson(const StatusInfo& info);

// The same figures in Prometheus' text format, for GET /metrics.
std::string metricsText(const StatusInfo& info);

}  // namespace service
}  // namespace relaygate

#endif
