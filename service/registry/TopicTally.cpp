/*
 * Counts routed and dropped messages per topic in a hash map, beside a running sum of the name
 * lengths. New names enter through counts(), which prunes the map before it inserts; add() builds
 * on it. The sum has to match the names held, because the pruning test trusts it, so whatever
 * inserts or erases adjusts it too.
 */
#include "TopicTally.h"

#include <algorithm>
#include <vector>

namespace relaygate {
namespace service {

// A share of 0 topics is raised to 1.
TopicTally::TopicTally(std::size_t keptTopics, std::size_t keptNameBytes)
    : m_keptTopics(std::max<std::size_t>(1, keptTopics)), m_keptNameBytes(keptNameBytes)
{
}

// With a share of 100 topics the map grows to 200; the 201st name first cuts it to the busiest 100
// or fewer.
void TopicTally::makeRoomFor(const std::string& topic)
{
    // Pruning to half of what may be held makes it rare: a name added costs
    // the pruning's share only once in so many additions.
    if (m_counts.size() + 1 <= 2 * m_keptTopics && m_nameBytes + topic.size() <= 2 * m_keptNameBytes)
        return;
    using Entry = std::unordered_map<std::string, TopicCounts>::const_iterator;
    std::vector<Entry> entries;
    entries.reserve(m_counts.size());
    for (auto it = m_counts.cbegin(); it != m_counts.cend(); ++it)
        entries.push_back(it);
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a->second.busierThan(b->second); });
    std::size_t kept = 0;
    std::size_t keptBytes = 0;
    std::vector<std::string> gone;
    for (const Entry& entry : entries) {
        // A name too long for the bytes left is passed over, yet a shorter, less busy one after it
        // may still fit.
        if (kept < m_keptTopics && keptBytes + entry->first.size() <= m_keptNameBytes) {
            ++kept;
            keptBytes += entry->first.size();
        } else {
            gone.push_back(entry->first);
        }
    }
    for (const std::string& name : gone)
        m_counts.erase(name);
    m_nameBytes = keptBytes;
}

TopicCounts& TopicTally::counts(const std::string& topic)
{
    auto it = m_counts.find(topic);
    if (it != m_counts.end())
        return it->second;
    makeRoomFor(topic);
    m_nameBytes += topic.size();
    return m_counts[topic];
}

void TopicTally::add(const std::string& topic, const TopicCounts& counts)
{
    // Zero counts would only take up an entry and might prune others.
    if (counts.routed == 0 && counts.dropped == 0)
        return;
    TopicCounts& kept = this->counts(topic);
    kept.routed += counts.routed;
    kept.dropped += counts.dropped;
}

TopicCounts TopicTally::take(const std::string& topic)
{
    auto it = m_counts.find(topic);
    if (it == m_counts.end())
        return TopicCounts();
    TopicCounts counts = it->second;
    // The length is read before the erase destroys the name.
    m_nameBytes -= it->first.size();
    m_counts.erase(it);
    return counts;
}

void TopicTally::forEach(const std::function<void(const std::string&, const TopicCounts&)>& visit) const
{
    for (const auto& entry : m_counts)
        visit(entry.first, entry.second);
}

}  // namespace service
}  // namespace relaygate
