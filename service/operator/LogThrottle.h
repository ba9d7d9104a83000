#ifndef RELAYGATED_LOG_THROTTLE_H
#define RELAYGATED_LOG_THROTTLE_H

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "Logger.h"

namespace relaygate {
namespace service {

// Repeated events of one kind (refused requests, refused connections) make
// one log line per window: the first is logged as it comes, the others are
// counted and summed up in one line when the window is over.  A client
// that repeats a mistake thousands of times a second cannot fill the log.
class LogThrottle {
public:
    using Clock = std::chrono::steady_clock;

    LogThrottle(Logger& logger, std::chrono::seconds window);
    ~LogThrottle();   // sums up what is still counted

    void note(LogLevel level, const std::string& kind, const std::string& detail, Clock::time_point now);

    // Writes the sums of the windows that are over.
    void flush(Clock::time_point now);

private:
    struct Window {
        LogLevel level = LogLevel::Info;
        Clock::time_point opened;
        std::uint64_t suppressed = 0;
    };

    void summarise(const std::string& kind, const Window& window);

    Logger& m_logger;
    const std::chrono::seconds m_window;
    std::mutex m_mutex;
    std::map<std::string, Window> m_windows;
};

}  // namespace service
}  // namespace relaygate

#endif
