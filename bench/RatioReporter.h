#ifndef RELAYGATE_BENCH_RATIO_REPORTER_H
#define RELAYGATE_BENCH_RATIO_REPORTER_H

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

namespace relaygate {
namespace bench {

// Prints Google Benchmark's table, then each measured benchmark's time per
// iteration as a ratio to its baseline from the same run.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    // `measured` is compared with `baseline`; both are benchmark names.
    void compare(const std::string& measured, const std::string& baseline, const std::string& meaning);

    void ReportRuns(const std::vector<Run>& runs) override;
    void Finalize() override;

private:
    struct Comparison {
        std::string measured;
        std::string baseline;
        std::string meaning;
    };
    std::vector<Comparison> m_comparisons;
    std::map<std::string, double> m_nanosecondsPerIteration;
};

}  // namespace bench
}  // namespace relaygate

#endif
