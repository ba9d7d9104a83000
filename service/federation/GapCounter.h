#ifndef RELAYGATED_FEDERATION_GAP_COUNTER_H
#define RELAYGATED_FEDERATION_GAP_COUNTER_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <list>
#include <map>
#include <string>
#include <utility>

namespace relaygate {
namespace federation {

// What a receiver knows of the numbers each site gives its messages on a
// topic: the highest seen per origin and topic, and the numbers skipped on
// the way, so that a number further on than the next tells how many are
// missing, and one of those arriving late takes its loss back (a site
// that moves to another node can have its last messages through the old
// one overtaken by the first through the new).  The first number seen of
// a stream, a number 1 (the sender counts that topic anew) and a new
// origin (a site started again) begin a stream: nothing before them is
// counted.  A number seen before counts nothing and is told as a repeat.  At most `maxStreams` are
// kept, the least recently used go first, and per stream the 16 latest
// runs of missing numbers: older ones stay lost, and no number as old as
// those is called a repeat.
class GapCounter {
public:
    explicit GapCounter(std::size_t maxStreams);

    struct Arrival {
        std::uint64_t missing = 0;   // numbers skipped just before this one
        bool late = false;           // it was one of the missing
        bool repeat = false;         // seen before: a second copy
    };
    Arrival arrived(const std::string& origin, const std::string& topic, std::uint64_t sequence);
    // The origin says `last` is the last number it gave the topic: the
    // numbers past the highest seen up to it are missing (they may still
    // come late).  Of a stream not followed yet nothing is missing: it
    // begins there, as with a first message, but `last` itself was not seen.
    // How many went missing now.
    std::uint64_t announced(const std::string& origin, const std::string& topic, std::uint64_t last);
    // The topic's subscription ended: what is missed until it is subscribed
    // again was never meant for this site.
    void forgetTopic(const std::string& topic);

    std::size_t streams() const { return m_streams.size(); }

private:
    using Key = std::pair<std::string, std::string>;   // topic, origin
    struct Stream {
        std::uint64_t highest = 0;
        std::uint64_t first = 0;   // from here to highest every number is known as came or missing
        std::deque<std::pair<std::uint64_t, std::uint64_t>> missing;   // first..last, oldest first
        std::list<Key>::iterator use;
    };

    static void forgetOldestRun(Stream& stream);
    // The stream, made the most recent; `made` when it is new.
    Stream& streamOf(const Key& key, bool& made);
    // Counts highest+1..last as missing (nothing when last is not past the
    // highest); how many.  The caller moves the highest.
    static std::uint64_t missTo(Stream& stream, std::uint64_t last);

    std::size_t m_maxStreams;
    std::map<Key, Stream> m_streams;
    std::list<Key> m_uses;   // most recent first
};

}  // namespace federation
}  // namespace relaygate

#endif
