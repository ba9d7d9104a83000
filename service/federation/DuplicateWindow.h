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
// reconnect) is delivered only once.  Bounded: the oldest keys are
// forgotten first.
class DuplicateWindow {
public:
    explicit DuplicateWindow(std::size_t capacity);

    // True the first time a key is seen within the window; remembers it.
    bool firstSighting(const std::string& origin, const std::string& messageId);

    std::size_t size() const;

private:
    const std::size_t m_capacity;
    mutable std::mutex m_mutex;
    std::unordered_set<std::string> m_seen;
    std::deque<std::string> m_order;   // oldest first
};

}  // namespace federation
}  // namespace relaygate

#endif
