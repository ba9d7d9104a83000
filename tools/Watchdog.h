#ifndef RELAYGATE_TOOL_WATCHDOG_H
#define RELAYGATE_TOOL_WATCHDOG_H

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace relaygate {
namespace tool {

// Bounds a whole command, library calls included: when `limit` passes
// before the watchdog is destroyed, `onExpiry` runs on the watchdog's thread
// and the process ends at once with `exitStatus`, without running static
// destructors while the main thread may still be inside the library.
//
// The library's own limits (ConnectTimeoutSeconds, CallTimeoutSeconds, the
// starter's wait) bound each step; this bounds their sum.
class Watchdog {
public:
    Watchdog(std::chrono::milliseconds limit, int exitStatus, std::function<void()> onExpiry);
    ~Watchdog();   // disarms it and ends its thread

    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

private:
    void run(std::chrono::steady_clock::time_point deadline);

    int m_exitStatus;
    std::function<void()> m_onExpiry;
    std::mutex m_mutex;
    std::condition_variable m_disarmed;
    bool m_done = false;
    std::thread m_thread;
};

// What a command that waits for messages until --timeout may take beyond it
// to wind down (unsubscribe, end its session) before its watchdog fires.
constexpr std::chrono::seconds kWindDownGrace{1};

// The line of a command whose watchdog fired: the service did not let it
// finish within its --timeout.
void giveUpLine(const char* command, long seconds);

// Serialises the tool's lines on stdout and stderr between the main thread
// and a watchdog that fires, so that no line is cut in two.
std::mutex& outputMutex();

}  // namespace tool
}  // namespace relaygate

#endif
