#ifndef RELAYGATE_BENCH_MONOTONIC_CLOCK_H
#define RELAYGATE_BENCH_MONOTONIC_CLOCK_H

#include <cerrno>
#include <chrono>
#include <cstdint>

#include <time.h>

namespace relaygate {
namespace bench {

// Nanoseconds of the steady clock (CLOCK_MONOTONIC), which every process of
// the machine reads alike, so times taken in two processes can be compared.
inline std::int64_t nowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Sleeps until the steady clock reads `deadlineNs` (at once when it has).
inline void waitUntilNs(std::int64_t deadlineNs)
{
    timespec until{static_cast<time_t>(deadlineNs / 1000000000), static_cast<long>(deadlineNs % 1000000000)};
    while (::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &until, nullptr) == EINTR) {
    }
}

}  // namespace bench
}  // namespace relaygate

#endif
