/*
 * Keeps repeated events from flooding the log, with one window per kind. A first event is logged
 * and opens a window, later ones are only counted, and the count is written when a later event or
 * flush finds the window over, or at destruction. One mutex guards the map and stays held during
 * logger calls.
 */
#include "LogThrottle.h"

namespace relaygate {
namespace service {

LogThrottle::LogThrottle(Logger& logger, std::chrono::seconds window) : m_logger(logger), m_window(window) {}

LogThrottle::~LogThrottle()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const auto& entry : m_windows)
        summarise(entry.first, entry.second);
    m_windows.clear();
}

void LogThrottle::note(LogLevel level, const std::string& kind, const std::string& detail, Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_windows.find(kind);
    if (it != m_windows.end() && now - it->second.opened < m_window) {
        ++it->second.suppressed;
        return;
    }
    if (it != m_windows.end()) {
        // The old count is written before the new event's line, and before erase, which would
        // leave the entry's reference dangling.
        summarise(kind, it->second);
        m_windows.erase(it);
    }
    Window window;
    window.level = level;
    window.opened = now;
    m_windows.emplace(kind, window);
    m_logger.log(level, detail.empty() ? kind : kind + ": " + detail);
}

void LogThrottle::flush(Clock::time_point now)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (auto it = m_windows.begin(); it != m_windows.end();) {
        if (now - it->second.opened >= m_window) {
            summarise(it->first, it->second);
            it = m_windows.erase(it);
        } else {
            ++it;
        }
    }
}

void LogThrottle::summarise(const std::string& kind, const Window& window)
{
    // A window that held back nothing ends without a line.
    if (window.suppressed == 0)
        return;
    m_logger.log(window.level, kind + ": " + std::to_string(window.suppressed) + " more in the last " +
                                   std::to_string(m_window.count()) + " s");
}

}  // namespace service
}  // namespace relaygate
