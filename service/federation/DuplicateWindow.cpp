#include "DuplicateWindow.h"

namespace relaygate {
namespace federation {

DuplicateWindow::DuplicateWindow(std::size_t capacity) : m_capacity(capacity == 0 ? 1 : capacity) {}

bool DuplicateWindow::firstSighting(const std::string& origin, const std::string& messageId)
{
    // The origin is a fixed-length hex site id, so the key cannot be
    // ambiguous; its length is still spelled out for any other origin.
    std::string key = std::to_string(origin.size()) + ":" + origin + messageId;
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_seen.insert(key).second)
        return false;
    m_order.push_back(std::move(key));
    while (m_order.size() > m_capacity) {
        m_seen.erase(m_order.front());
        m_order.pop_front();
    }
    return true;
}

std::size_t DuplicateWindow::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_order.size();
}

}  // namespace federation
}  // namespace relaygate
