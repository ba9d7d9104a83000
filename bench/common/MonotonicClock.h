#ifndef RELAYGATE_BENCH_MONOTONIC_CLOCK_H
#define RELAYGATE_BENCH_MONOTONIC_CLOCK_H

#include <chrono>
#include <cstdint>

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

}  // namespace bench
}  // namespace relaygate

#endif
