/*
 * Decides from periodic checks, with times given by the caller, when a host has been idle long
 * enough to end.
 */
#include "IdleExit.h"

#include <algorithm>

namespace relaygate {
namespace service {

IdleExit::IdleExit(std::chrono::seconds window, Clock::time_point start, std::chrono::seconds firstClientGrace)
    : m_window(window), m_firstClientGrace(firstClientGrace), m_idleSince(start)
{
}

bool IdleExit::due(Clock::time_point now, bool busy)
{
    if (!enabled())
        return false;
    if (busy) {
        m_idle = false;
        m_clientSeen = true;
        return false;
    }
    // Only the first idle check after a busy one restarts the count; later ones leave m_idleSince
    // alone.
    if (!m_idle) {
        m_idle = true;
        m_idleSince = now;
    }
    return now - m_idleSince >= (m_clientSeen ? m_window : std::max(m_window, m_firstClientGrace));
}

std::chrono::milliseconds IdleExit::checkInterval() const
{
    // Converting before dividing keeps short windows: 1 s gives 250 ms, while 300 s gives 75000
    // ms, cut to 1000.
    const auto quarter = std::chrono::duration_cast<std::chrono::milliseconds>(m_window) / 4;
    return std::max(std::chrono::milliseconds(10), std::min(quarter, std::chrono::milliseconds(1000)));
}

}  // namespace service
}  // namespace relaygate
