#ifndef RELAYGATED_FEDERATION_GAP_COUNTER_H
#define RELAYGATED_FEDERATION_GAP_COUNTER_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>
#include <utility>

namespace relaygate {
namespace federation {

// What a receiver knows of the numbers each site gives its messages on a
// topic: the highest seen per origin and topic, so that a number further on
// than the next tells how many never came.  The first number seen of a
// stream, a number 1 (the sender counts that topic anew) and a new origin
// (a site started again) begin a stream: nothing before them is counted.  A
// number at or below the highest (late, or sent again) counts nothing.  At
// most `maxStreams` are kept, the least recently used go first.
class GapCounter {
public:
    explicit GapCounter(std::size_t maxStreams);

    // How many messages of the stream went missing just before this one.
    std::uint64_t arrived(const std::string& origin, const std::string& topic, std::uint64_t sequence);
    // The topic's subscription ended: what is missed until it is subscribed
    // again was never meant for this site.
    void forgetTopic(const std::string& topic);

    std::size_t streams() const { return m_streams.size(); }

private:
    using Key = std::pair<std::string, std::string>;   // topic, origin
    struct Stream {
        std::uint64_t highest = 0;
        std::list<Key>::iterator use;
    };

    std::size_t m_maxStreams;
    std::map<Key, Stream> m_streams;
    std::list<Key> m_uses;   // most recent first
};

}  // namespace federation
}  // namespace relaygate

#endif
