/*
 * Collects one time per benchmark while the normal console table is printed, then prints each
 * registered pair as a quotient. compare() only records the pair; ReportRuns fills a map from
 * benchmark name to nanoseconds, and Finalize looks both names up in it. The pairs therefore have
 * to be registered before the run ends, under the names the benchmarks carry.
 */
#include "RatioReporter.h"

#include <cstdio>

namespace relaygate {
namespace bench {

void RatioReporter::compare(const std::string& measured, const std::string& baseline, const std::string& meaning)
{
    m_comparisons.push_back({measured, baseline, meaning});
}

void RatioReporter::ReportRuns(const std::vector<Run>& runs)
{
    for (const Run& run : runs) {
        // Failed runs are left out, so their benchmark has no entry and its ratio becomes n/a.
        if (run.error_occurred || run.iterations == 0)
            continue;
        // Keep the median when repetitions are aggregated, else the plain run.
        if (run.run_type == Run::RT_Aggregate && run.aggregate_name != "median")
            continue;
        std::string key = run.run_name.function_name;
        // Times are brought to nanoseconds so that benchmarks with different units can be divided:
        // 2.5 in microseconds is stored as 2500. A later run of the same name replaces the earlier
        // value.
        m_nanosecondsPerIteration[key] = run.GetAdjustedRealTime() *
            (run.time_unit == benchmark::kMicrosecond ? 1e3 : run.time_unit == benchmark::kMillisecond ? 1e6 : 1.0);
    }
    ConsoleReporter::ReportRuns(runs);
}

void RatioReporter::Finalize()
{
    ConsoleReporter::Finalize();
    std::printf("\nRatios (time per iteration, measured / baseline, same run):\n");
    for (const Comparison& c : m_comparisons) {
        auto measured = m_nanosecondsPerIteration.find(c.measured);
        auto baseline = m_nanosecondsPerIteration.find(c.baseline);
        // A baseline of zero is treated like a missing one, which keeps the division below
        // defined.
        if (measured == m_nanosecondsPerIteration.end() || baseline == m_nanosecondsPerIteration.end() ||
            baseline->second <= 0) {
            std::printf("  %-28s / %-28s  n/a (not run)\n", c.measured.c_str(), c.baseline.c_str());
            continue;
        }
        std::printf("  %-28s / %-28s  %6.2f  %s\n", c.measured.c_str(), c.baseline.c_str(),
                    measured->second / baseline->second, c.meaning.c_str());
    }
    std::fflush(stdout);
}

}  // namespace bench
}  // namespace relaygate
