/*
 * Follows numbered messages per topic and origin and tells which numbers were skipped, came late
 * or came twice. A map holds the streams and a list holds their keys by last use; each stream
 * keeps an iterator to its own list entry, so the two must always change together. Arrivals and
 * announcements both fetch their stream first, then record a gap, and only then move the highest
 * number.
 */
#include "GapCounter.h"

namespace relaygate {
namespace federation {

// A limit of 0 becomes 1, since streamOf() would otherwise take the last use from an empty list.
GapCounter::GapCounter(std::size_t maxStreams) : m_maxStreams(maxStreams == 0 ? 1 : maxStreams) {}

namespace {

constexpr std::size_t kMissingRuns = 16;

}  // namespace

GapCounter::Stream& GapCounter::streamOf(const Key& key, bool& made)
{
    auto it = m_streams.find(key);
    made = it == m_streams.end();
    if (!made) {
        // Splicing moves the list node itself, so the iterator kept in the stream stays valid.
        m_uses.splice(m_uses.begin(), m_uses, it->second.use);
        return it->second;
    }
    if (m_streams.size() >= m_maxStreams) {
        // The key passed here lives in the list, so the map entry goes first and the list node
        // after it. Making room before the insert also keeps the new stream from being the one
        // dropped.
        m_streams.erase(m_uses.back());
        m_uses.pop_back();
    }
    m_uses.push_front(key);
    it = m_streams.emplace(key, Stream()).first;
    it->second.use = m_uses.begin();
    return it->second;
}

// With 5 as the first number, 8 then reports 2 missing (6 and 7); 7 is late and leaves 6 as the
// run, and a second 7 is a repeat.
GapCounter::Arrival GapCounter::arrived(const std::string& origin, const std::string& topic, std::uint64_t sequence)
{
    Arrival arrival;
    bool made = false;
    Stream& stream = streamOf(Key(topic, origin), made);
    if (made) {
        stream.highest = sequence;
        stream.first = sequence;
        return arrival;
    }
    if (sequence > stream.highest) {
        arrival.missing = missTo(stream, sequence - 1);
        stream.highest = sequence;
        return arrival;
    }
    for (auto run = stream.missing.begin(); run != stream.missing.end(); ++run) {
        if (sequence < run->first || sequence > run->second)
            continue;
        arrival.late = true;
        if (run->first == run->second) {
            stream.missing.erase(run);
        } else if (sequence == run->first) {
            ++run->first;
        } else if (sequence == run->second) {
            --run->second;
        } else {
            // A number inside a run splits it: 6 out of 3..9 leaves 3..5 and 7..9, the lower part
            // inserted in front to keep the oldest first. The split can push the count of runs
            // past the bound.
            const std::pair<std::uint64_t, std::uint64_t> before(run->first, sequence - 1);
            run->first = sequence + 1;
            stream.missing.insert(run, before);
            if (stream.missing.size() > kMissingRuns)
                forgetOldestRun(stream);
        }
        return arrival;
    }
    if (sequence == 1 && (stream.highest != 1 || !stream.missing.empty())) {
        // Not one that was missing: the sender counts the topic anew.
        stream.highest = 1;
        stream.first = 1;
        stream.missing.clear();
        return arrival;
    }
    // Below `first` nothing is known, so such a number is neither late nor a repeat.
    arrival.repeat = sequence >= stream.first;
    return arrival;
}

std::uint64_t GapCounter::announced(const std::string& origin, const std::string& topic, std::uint64_t last)
{
    bool made = false;
    Stream& stream = streamOf(Key(topic, origin), made);
    if (made) {
        // Nothing up to `last` is known as seen: one of them coming is no copy.
        stream.highest = last;
        stream.first = last + 1;
        return 0;
    }
    if (last <= stream.highest)
        return 0;
    const std::uint64_t missing = missTo(stream, last);
    stream.highest = last;
    return missing;
}

// Must run before the highest moves: with highest 4 and last 7 it stores the run 5..7 and returns
// 3. A number that directly follows the highest gives an empty range and stores nothing.
std::uint64_t GapCounter::missTo(Stream& stream, std::uint64_t last)
{
    if (last <= stream.highest)
        return 0;
    stream.missing.emplace_back(stream.highest + 1, last);
    if (stream.missing.size() > kMissingRuns)
        forgetOldestRun(stream);
    return last - stream.highest;
}

void GapCounter::forgetOldestRun(Stream& stream)
{
    // Its numbers may still come late: none before its end is a repeat.
    stream.first = stream.missing.front().second + 1;
    stream.missing.pop_front();
}

// Keys sort by topic first and the empty origin sorts before any other, so the topic's streams lie
// together from this lower bound on.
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
