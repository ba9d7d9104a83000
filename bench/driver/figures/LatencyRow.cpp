/*
 * Turns two sets of timings into one result row, judged by the ratio of their medians when a
 * maximum is given.
 */
#include "figures/LatencyRow.h"

#include <cstdio>
#include <stdexcept>

namespace relaygate {
namespace bench {

FigureResult latencyRow(const std::string& figure, const std::string& title, const LatencySamples& samples,
                        const LatencySamples& baseline, double maxRatio)
{
    // Without samples on both sides there are no medians to compare, so this check comes before
    // any of the arithmetic.
    if (samples.empty() || baseline.empty())
        throw std::runtime_error("no timing was taken");
    FigureResult row;
    row.figure = figure;
    row.row = figure;
    row.title = title;
    row.unit = "us";
    row.median = samples.medianUs();
    row.p99 = samples.p99Us();
    row.baseline = baseline.medianUs();
    // A median of 300 us over a baseline of 200 us gives 1.5, which still meets a maxRatio of 1.5;
    // the target then reads "<= 1.5x".
    row.ratio = *row.median / *row.baseline;
    if (maxRatio > 0) {
        char target[32];
        std::snprintf(target, sizeof target, "<= %gx", maxRatio);
        row.target = target;
        row.verdict = verdictOf(*row.ratio <= maxRatio);
    } else {
        row.target = "(context)";
        row.verdict = Verdict::Reference;
    }
    // The p99 ratio is extra detail and has no part in the verdict.
    row.details = {{"samples", samples.size()},
                   {"baselineSamples", baseline.size()},
                   {"baselineP99", baseline.p99Us()},
                   {"p99Ratio", samples.p99Us() / baseline.p99Us()}};
    return row;
}

}  // namespace bench
}  // namespace relaygate
