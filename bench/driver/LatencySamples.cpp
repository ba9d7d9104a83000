/*
 * Picks a percentile from a copy of the samples, so the stored ones keep their order.
 */
#include "LatencySamples.h"

#include <algorithm>
#include <cmath>

namespace relaygate {
namespace bench {

double LatencySamples::percentileUs(double fraction) const
{
    if (m_ns.empty())
        return 0;
    std::vector<std::int64_t> sorted(m_ns);
    // Ranks count from 1: 0.5 of 5 samples is 2.5, rounded up to rank 3, index 2.
    std::size_t rank = static_cast<std::size_t>(std::ceil(fraction * static_cast<double>(sorted.size())));
    rank = std::min(std::max<std::size_t>(rank, 1), sorted.size());
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<long>(rank - 1), sorted.end());
    return static_cast<double>(sorted[rank - 1]) / 1000.0;
}

}  // namespace bench
}  // namespace relaygate
