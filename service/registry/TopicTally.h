#ifndef RELAYGATED_TOPIC_TALLY_H
#define RELAYGATED_TOPIC_TALLY_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

namespace relaygate {
namespace service {

// What the service did with one topic's messages.
struct TopicCounts {
    std::uint64_t routed = 0;    // messages taken in on the topic: sent by a client, or from the cluster
    std::uint64_t dropped = 0;   // copies of them dropped from full queues, one per session that lost one

    bool busierThan(const TopicCounts& other) const
    {
        return routed != other.routed ? routed > other.routed : dropped > other.dropped;
    }
};

// The counts of topics that have no subscriber now: sent to while nobody
// listened, or whose last subscriber left.  Bounded whatever clients send:
// once it holds twice its share of topics or of name bytes, only its
// busiest topics within the share are kept, so a topic busy since long
// stays and a flood of names seen once goes.
class TopicTally {
public:
    TopicTally(std::size_t keptTopics, std::size_t keptNameBytes);

    // The topic's counts, a new entry when it has none.  The reference
    // holds until the next call that adds a topic.
    TopicCounts& counts(const std::string& topic);
    // Adds counts kept elsewhere until now (the topic lost its last
    // subscriber).
    void add(const std::string& topic, const TopicCounts& counts);
    // Removes the topic's counts and returns them (zero when it has none).
    TopicCounts take(const std::string& topic);

    void forEach(const std::function<void(const std::string&, const TopicCounts&)>& visit) const;
    std::size_t size() const { return m_counts.size(); }
    std::size_t nameBytes() const { return m_nameBytes; }

private:
    void makeRoomFor(const std::string& topic);

    const std::size_t m_keptTopics;
    const std::size_t m_keptNameBytes;
    std::unordered_map<std::string, TopicCounts> m_counts;
    std::size_t m_nameBytes = 0;
};

}  // namespace service
}  // namespace relaygate

#endif
