#include "SocketStates.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace relaygate {
namespace testing {

namespace {

// ss's lines for the TCP sockets in `state` that match `filter` (with
// more ss `options`, such as -i); false when ss failed.
bool socketsMatching(const std::string& state, const std::string& filter, std::string& lines,
                     const std::string& options = "")
{
    const std::string command = "ss -Htn " + options + " state " + state + " '( " + filter + " )' 2>/dev/null";
    FILE* output = ::popen(command.c_str(), "r");
    if (output == nullptr)
        return false;
    lines.clear();
    char buffer[512];
    std::size_t length;
    while ((length = std::fread(buffer, 1, sizeof buffer, output)) > 0)
        lines.append(buffer, length);
    return ::pclose(output) == 0;
}

bool socketsIn(const std::string& state, unsigned short port, std::string& lines)
{
    const std::string at = std::to_string(port);
    return socketsMatching(state, "sport = :" + at + " or dport = :" + at, lines);
}

}  // namespace

bool waitUntilNoSocketIn(const std::string& state, unsigned short port, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string lines;
    while (socketsIn(state, port, lines)) {
        if (lines.empty())
            return true;
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

bool socketTraffic(unsigned short localPort, unsigned short remotePort, SocketTraffic& traffic)
{
    std::string lines;
    if (!socketsMatching("established",
                         "sport = :" + std::to_string(localPort) + " and dport = :" + std::to_string(remotePort), lines,
                         "-i"))
        return false;
    // With one state asked for, the socket's line starts with Recv-Q and
    // Send-Q; its details follow, where a total that is still 0 is left out.
    unsigned long unread = 0;
    unsigned long unacknowledged = 0;
    if (std::sscanf(lines.c_str(), "%lu %lu", &unread, &unacknowledged) != 2)
        return false;
    auto total = [&lines](const char* name) -> std::size_t {
        const std::size_t at = lines.find(std::string(" ") + name + ":");
        return at == std::string::npos ? 0 : std::strtoul(lines.c_str() + at + std::strlen(name) + 2, nullptr, 10);
    };
    traffic.unread = unread;
    traffic.unacknowledged = unacknowledged;
    traffic.received = total("bytes_received");
    traffic.acknowledged = total("bytes_acked");
    return true;
}

}  // namespace testing
}  // namespace relaygate
