#include "Watchdog.h"

#include <cstdlib>
#include <csignal>
#include <iostream>

#include <pthread.h>
#include <signal.h>

namespace relaygate {
namespace tool {

Watchdog::Watchdog(std::chrono::milliseconds limit, int exitStatus, std::function<void()> onExpiry)
    : m_exitStatus(exitStatus), m_onExpiry(std::move(onExpiry))
{
    // SIGINT and SIGTERM belong to the command's own handling (SignalWaiter):
    // the watchdog's thread is born with every signal blocked, so that none
    // is taken there and ends the process by its default action.
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &previous);
    m_thread = std::thread(&Watchdog::run, this, std::chrono::steady_clock::now() + limit);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

Watchdog::~Watchdog()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_done = true;
    }
    m_disarmed.notify_one();
    m_thread.join();
}

void Watchdog::run(std::chrono::steady_clock::time_point deadline)
{
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        if (m_disarmed.wait_until(lock, deadline, [this] { return m_done; }))
            return;
    }
    std::lock_guard<std::mutex> output(outputMutex());
    m_onExpiry();
    std::cout.flush();
    std::cerr.flush();
    std::_Exit(m_exitStatus);
}

void giveUpLine(const char* command, long seconds)
{
    std::cerr << "relaygate: " << command << " gave up: the dispatcher service did not let it finish within "
              << seconds << " second" << (seconds == 1 ? "" : "s") << std::endl;
}

std::mutex& outputMutex()
{
    static std::mutex mutex;
    return mutex;
}

}  // namespace tool
}  // namespace relaygate
