#ifndef RELAYGATED_IDLE_EXIT_H
#define RELAYGATED_IDLE_EXIT_H

#include <chrono>

namespace relaygate {
namespace service {

// When a service host started on demand has had nothing to serve for long
// enough to end itself: no session and no challenge awaiting its answer
// for the whole window, as seen by the checks.  A window of zero never
// ends it.  Until the first client shows up the window is at least
// `firstClientGrace`, so that the client that started the host (on a busy
// machine, perhaps slowly) finds it still there.
class IdleExit {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr std::chrono::seconds kFirstClientGrace{60};

    IdleExit(std::chrono::seconds window, Clock::time_point start,
             std::chrono::seconds firstClientGrace = kFirstClientGrace);

    bool enabled() const { return m_window.count() > 0; }
    std::chrono::seconds window() const { return m_window; }

    // One check: `busy` when a session or a challenge is open now.  True
    // once the host has been idle since at least `window` ago.
    bool due(Clock::time_point now, bool busy);

    // How long to wait before the next check: a quarter of the window, at
    // most a second, so that the host ends close to the window's end.
    std::chrono::milliseconds checkInterval() const;

private:
    std::chrono::seconds m_window;
    std::chrono::seconds m_firstClientGrace;
    Clock::time_point m_idleSince;
    bool m_idle = true;
    bool m_clientSeen = false;
};

}  // namespace service
}  // namespace relaygate

#endif
