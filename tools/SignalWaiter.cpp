#include "SignalWaiter.h"

#include <pthread.h>

namespace relaygate {
namespace tool {

namespace {

sigset_t terminationSignals()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

void blockTerminationSignals()
{
    sigset_t set = terminationSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalWaiter::SignalWaiter(std::function<void(int)> onSignal)
    : m_onSignal(std::move(onSignal)), m_thread(&SignalWaiter::run, this)
{
}

SignalWaiter::~SignalWaiter()
{
    m_closing.store(true);
    // Wakes the sigwait when no signal came; harmless when the thread has
    // already returned, since it is joined only below.
    pthread_kill(m_thread.native_handle(), SIGTERM);
    m_thread.join();
}

void SignalWaiter::run()
{
    sigset_t set = terminationSignals();
    int signal = 0;
    if (sigwait(&set, &signal) != 0)
        return;
    if (!m_closing.load())
        m_onSignal(signal);
}

}  // namespace tool
}  // namespace relaygate
