#ifndef RELAYGATED_FEDERATION_DUPLICATE_WINDOW_H
#define RELAYGATED_FEDERATION_DUPLICATE_WINDOW_H

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <unordered_set>

namespace relaygate {
namespace federation {

// The messages that came from the cluster lately, by origin site and
// message id, so that one that comes again (a publisher's retry, a
// reconnect) is delivered only once.  Bounded by keys and by bytes: the
// oldest keys are forgotten first, until both bounds hold.
class DuplicateWindow {
public:
    // What one remembered key costs beyond its two copies (the set's and
    // the order's): its set node and their string headers, charged to the
    // byte budget so that many small keys are bounded as well.
    static constexpr std::size_t kEntryOverheadBytes = 96;

    DuplicateWindow(std::size_t capacity, std::size_t byteBudget);

    // True the first time a key is seen within the window; remembers it.
    // An empty message id is no id: every such message is a first sighting
    // and nothing is remembered.
    bool firstSighting(const std::string& origin, const std::string& messageId);

    std::size_t size() const;
    std::size_t bytes() const;   // what the remembered keys are charged

private:
    static std::size_t costOf(const std::string& key) { return 2 * key.size() + kEntryOverheadBytes; }

    const std::size_t m_capacity;
    const std::size_t m_byteBudget;
    mutable std::mutex m_mutex;
    std::unordered_set<std::string> m_seen;
    std::deque<std::string> m_order;   // oldest first
    std::size_t m_bytes = 0;
};

}  // namespace federation
}  // namespace relaygate

#endif
