#ifndef RELAYGATE_TOOL_STATUS_QUERY_H
#define RELAYGATE_TOOL_STATUS_QUERY_H

#include <string>

#include "StatusReport.h"

namespace relaygate {
namespace tool {

enum class StatusOutcome {
    Up,      // the lock is held and the port answered this domain's /status
    Down,    // no host holds the lock, or nothing answers; `report.reason` says which
    Broken   // something answered, but not as relaygated does; `error` says what
};

// Asks the domain's service host for its /status: the lock first, then the
// configured port (the store's Relaygate/ListeningPort, else the default).
StatusOutcome queryStatus(const std::string& domain, StatusReport& report, std::string& error);

}  // namespace tool
}  // namespace relaygate

#endif
