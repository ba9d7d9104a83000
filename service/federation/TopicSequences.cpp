/*
 * Keeps a bounded count per topic, with a list ordering the topics by use; peeking also creates or
 * refreshes a count.
 */
#include "TopicSequences.h"

namespace relaygate {
namespace federation {

// At least one, because with a limit of zero the first lookup would evict from an empty list.
TopicSequences::TopicSequences(std::size_t maxTopics) : m_maxTopics(maxTopics == 0 ? 1 : maxTopics) {}

TopicSequences::Count& TopicSequences::countOf(const std::string& topic)
{
    auto it = m_counts.find(topic);
    if (it != m_counts.end()) {
        // Splicing moves the node without invalidating the stored iterator.
        m_uses.splice(m_uses.begin(), m_uses, it->second.use);
        return it->second;
    }
    if (m_counts.size() >= m_maxTopics) {
        // The map entry goes first, while the list still holds its key.
        m_counts.erase(m_uses.back());
        m_uses.pop_back();
    }
    m_uses.push_front(topic);
    Count& count = m_counts[topic];
    count.use = m_uses.begin();
    return count;
}

std::uint64_t TopicSequences::peek(const std::string& topic)
{
    return countOf(topic).next;
}

void TopicSequences::taken(const std::string& topic)
{
    ++countOf(topic).next;
}

}  // namespace federation
}  // namespace relaygate
