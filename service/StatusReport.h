#ifndef RELAYGATED_STATUS_REPORT_H
#define RELAYGATED_STATUS_REPORT_H

#include <cstdint>
#include <optional>
#include <string>

#include "SessionRegistry.h"
#include "federation/FederationStatus.h"

namespace relaygate {
namespace service {

struct StatusInfo {
    std::string domain;
    unsigned short port = 0;
    long pid = 0;
    RegistrySnapshot registry;
    std::uint64_t faults = 0;
    std::optional<federation::FederationStatus> federation;   // absent when federation is off
};

// The JSON document of GET /status.  It holds counts and topic names only,
// never a token.
std::string statusJson(const StatusInfo& info);

}  // namespace service
}  // namespace relaygate

#endif
