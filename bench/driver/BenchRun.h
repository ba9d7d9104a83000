#ifndef RELAYGATE_BENCH_BENCH_RUN_H
#define RELAYGATE_BENCH_BENCH_RUN_H

// What every figure works with: the options, the private domain with its
// relaygated, the baseline, and the results so far.

#include <string>
#include <vector>

#include "BenchDomain.h"
#include "DriverOptions.h"
#include "FigureResult.h"
#include "HttpBaseline.h"
#include "LatencySamples.h"

namespace relaygate {
namespace bench {

struct BenchRun {
    const DriverOptions& options;
    BenchDomain& domain;
    HttpBaseline& baseline;
    std::string peerPath;
    LatencySamples allBaseline;   // every baseline round trip of the run
    std::vector<FigureResult> results;

    // Times baseline round trips into `into` (and into allBaseline).
    void measureBaseline(unsigned int count, LatencySamples& into)
    {
        LatencySamples round;
        baseline.measure(count, round);
        into.append(round);
        allBaseline.append(round);
    }

    // A few untimed calls before the timed ones of a round.
    unsigned int warmUpCalls() const { return options.samples / 10 + 1; }

    void warmUpBaseline()
    {
        LatencySamples untimed;
        baseline.measure(warmUpCalls(), untimed);
    }

    // The result of the first figure row named `row`, or nullptr.
    const FigureResult* find(const std::string& row) const
    {
        for (const FigureResult& result : results) {
            if (result.row == row)
                return &result;
        }
        return nullptr;
    }
};

}  // namespace bench
}  // namespace relaygate

#endif
