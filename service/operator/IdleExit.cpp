#include "IdleExit.h"

#include <algorithm>

namespace relaygate {
namespace service {

IdleExit::IdleExit(std::chrono::seconds window, Clock::time_point start) : m_window(window), m_idleSince(start) {}

bool IdleExit::due(Clock::time_point now, bool busy)
{
    if (!enabled())
        return false;
    if (busy) {
        m_idle = false;
        return false;
    }
    if (!m_idle) {
        m_idle = true;
        m_idleSince = now;
    }
    return now - m_idleSince >= m_window;
}

std::chrono::milliseconds IdleExit::checkInterval() const
{
    const auto quarter = std::chrono::duration_cast<std::chrono::milliseconds>(m_window) / 4;
    return std::max(std::chrono::milliseconds(10), std::min(quarter, std::chrono::milliseconds(1000)));
}

}  // namespace service
}  // namespace relaygate
