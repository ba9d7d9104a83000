#include "client/ProcessState.h"

#include <chrono>
#include <thread>

namespace relaygate {

std::atomic<bool> s_serviceHostUp(false);
std::atomic<bool> s_recovering(false);
std::atomic<bool> s_exiting(false);
boost::mutex& s_recoveryMutex = *new boost::mutex;

void waitWhileRecovering()
{
    // A few plain yields cover the common short wait; after that sleep, so
    // that a long host start does not keep a core busy.
    for (unsigned spins = 0; s_recovering.load(std::memory_order_acquire); ++spins) {
        if (spins < 64)
            std::this_thread::yield();
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

}  // namespace relaygate
