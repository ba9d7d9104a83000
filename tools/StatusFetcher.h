#ifndef RELAYGATE_TOOL_STATUS_FETCHER_H
#define RELAYGATE_TOOL_STATUS_FETCHER_H

#include <chrono>
#include <string>

namespace relaygate {
namespace tool {

// The answer of GET /status from a service host on 127.0.0.1.
struct StatusAnswer {
    bool answered = false;   // an HTTP reply was read in time
    bool replied = false;    // some bytes came back, whether HTTP or not
    int httpStatus = 0;
    std::string body;
    std::string error;       // why there is no answer
};

// Fetches /status from 127.0.0.1:port.  The whole exchange is bounded by
// `timeout` and the body by `maxBodyBytes`, since the peer is untrusted.
StatusAnswer fetchStatus(unsigned short port, std::chrono::milliseconds timeout,
                         std::size_t maxBodyBytes = 1024 * 1024);

}  // namespace tool
}  // namespace relaygate

#endif
