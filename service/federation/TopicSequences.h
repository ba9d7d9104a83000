#ifndef RELAYGATED_FEDERATION_TOPIC_SEQUENCES_H
#define RELAYGATED_FEDERATION_TOPIC_SEQUENCES_H

#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <unordered_map>

namespace relaygate {
namespace federation {

// The numbers a site gives what it publishes, one count per topic (a
// receiver subscribes to some topics only, so a count across topics would
// show it gaps it never had).  At most `maxTopics` counts are kept, the
// least recently used go first; a topic counted anew starts again at 1,
// which receivers take as the start of a stream, not as a loss.
class TopicSequences {
public:
    explicit TopicSequences(std::size_t maxTopics);

    // The number the next message on the topic carries (1 for the first).
    std::uint64_t peek(const std::string& topic);
    // The message took that number: the next one gets the following.
    void taken(const std::string& topic);
    // The last number given on every topic that took one.
    template <typename Visit>
    void forEachGiven(Visit visit) const
    {
        for (const auto& entry : m_counts) {
            if (entry.second.next > 1)
                visit(entry.first, entry.second.next - 1);
        }
    }

private:
    struct Count {
        std::uint64_t next = 1;
        std::list<std::string>::iterator use;
    };
    Count& countOf(const std::string& topic);

    std::size_t m_maxTopics;
    std::list<std::string> m_uses;   // most recent first
    std::unordered_map<std::string, Count> m_counts;
};

}  // namespace federation
}  // namespace relaygate

#endif
