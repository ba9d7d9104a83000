#ifndef RELAYGATE_TOOL_SIGNAL_WAITER_H
#define RELAYGATE_TOOL_SIGNAL_WAITER_H

#include <atomic>
#include <functional>
#include <thread>

#include <signal.h>

namespace relaygate {
namespace tool {

// Takes SIGINT and SIGTERM off the ordinary delivery path so that they can
// be handled as events, outside a signal handler.
//
// blockTerminationSignals must run on the main thread before any other
// thread exists (the library's receiver thread included), so that every
// thread inherits the mask and only the waiter's sigwait receives them.
void blockTerminationSignals();

class SignalWaiter {
public:
    // Calls `onSignal` with the signal number, once, on the waiter's thread.
    explicit SignalWaiter(std::function<void(int)> onSignal);
    ~SignalWaiter();   // ends the thread whether or not a signal came

    SignalWaiter(const SignalWaiter&) = delete;
    SignalWaiter& operator=(const SignalWaiter&) = delete;

private:
    void run();

    std::function<void(int)> m_onSignal;
    std::atomic<bool> m_closing{false};
    std::thread m_thread;
};

}  // namespace tool
}  // namespace relaygate

#endif
