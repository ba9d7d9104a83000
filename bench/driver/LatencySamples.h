#ifndef RELAYGATE_BENCH_LATENCY_SAMPLES_H
#define RELAYGATE_BENCH_LATENCY_SAMPLES_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace relaygate {
namespace bench {

// Timings of one kind (a side of a round, or a figure's rounds).
class LatencySamples {
public:
    void add(std::int64_t nanoseconds) { m_ns.push_back(nanoseconds); }
    std::size_t size() const { return m_ns.size(); }
    bool empty() const { return m_ns.empty(); }

    // The nearest-rank percentile (0 < fraction <= 1) in microseconds; 0
    // when there are no samples.
    double percentileUs(double fraction) const;
    double medianUs() const { return percentileUs(0.5); }
    double p99Us() const { return percentileUs(0.99); }

private:
    std::vector<std::int64_t> m_ns;
};

}  // namespace bench
}  // namespace relaygate

#endif
