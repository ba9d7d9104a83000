#include "DuplicateWindow.h"

namespace relaygate {
namespace federation {

DuplicateWindow::DuplicateWindow(std::size_t capacity, std::size_t byteBudget)
    : m_capacity(capacity == 0 ? 1 : capacity), m_byteBudget(byteBudget)
{
}

bool DuplicateWindow::firstSighting(const std::string& origin, const std::string& messageId)
{
    if (messageId.empty())
        return true;
    // The origin is a fixed-length hex site id, so the key cannot be
    // ambiguous; its length is still spelled out for any other origin.
    std::string key = std::to_string(origin.size()) + ":" + origin + messageId;
    const std::size_t cost = costOf(key);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_seen.count(key) != 0)
        return false;
    // A key larger than the whole budget is never kept: remembering it
    // would mean forgetting everything else.
    if (cost > m_byteBudget)
        return true;
    while (!m_order.empty() && (m_order.size() >= m_capacity || m_bytes + cost > m_byteBudget)) {
        m_bytes -= costOf(m_order.front());
        m_seen.erase(m_order.front());
        m_order.pop_front();
    }
    m_seen.insert(key);
    m_order.push_back(std::move(key));
    m_bytes += cost;
    return true;
}

std::size_t DuplicateWindow::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_order.size();
}

std::size_t DuplicateWindow::bytes() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_bytes;
}

}  // namespace federation
}  // namespace relaygate
