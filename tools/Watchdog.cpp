#include "Watchdog.h"

#include <cstdlib>
#include <iostream>

namespace relaygate {
namespace tool {

Watchdog::Watchdog(std::chrono::milliseconds limit, int exitStatus, std::function<void()> onExpiry)
    : m_exitStatus(exitStatus),
      m_onExpiry(std::move(onExpiry)),
      m_thread(&Watchdog::run, this, std::chrono::steady_clock::now() + limit)
{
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
