#include "SocketStates.h"

#include <cstdio>
#include <thread>

namespace relaygate {
namespace testing {

namespace {

// ss's lines for the sockets in `state` at `port`; false when ss failed.
bool socketsIn(const std::string& state, unsigned short port, std::string& lines)
{
    const std::string at = std::to_string(port);
    const std::string command =
        "ss -Htn state " + state + " '( sport = :" + at + " or dport = :" + at + " )' 2>/dev/null";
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

}  // namespace testing
}  // namespace relaygate
