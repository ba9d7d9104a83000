#include "GapCounter.h"

namespace relaygate {
namespace federation {

GapCounter::GapCounter(std::size_t maxStreams) : m_maxStreams(maxStreams == 0 ? 1 : maxStreams) {}

std::uint64_t GapCounter::arrived(const std::string& origin, const std::string& topic, std::uint64_t sequence)
{
    Key key(topic, origin);
    auto it = m_streams.find(key);
    if (it == m_streams.end()) {
        if (m_streams.size() >= m_maxStreams) {
            m_streams.erase(m_uses.back());
            m_uses.pop_back();
        }
        m_uses.push_front(key);
        it = m_streams.emplace(std::move(key), Stream()).first;
        it->second.use = m_uses.begin();
        it->second.highest = sequence;
        return 0;
    }
    m_uses.splice(m_uses.begin(), m_uses, it->second.use);
    Stream& stream = it->second;
    if (sequence == 1) {
        stream.highest = 1;
        return 0;
    }
    if (sequence <= stream.highest)
        return 0;
    const std::uint64_t missing = sequence - stream.highest - 1;
    stream.highest = sequence;
    return missing;
}

void GapCounter::forgetTopic(const std::string& topic)
{
    auto it = m_streams.lower_bound(Key(topic, std::string()));
    while (it != m_streams.end() && it->first.first == topic) {
        m_uses.erase(it->second.use);
        it = m_streams.erase(it);
    }
}

}  // namespace federation
}  // namespace relaygate
