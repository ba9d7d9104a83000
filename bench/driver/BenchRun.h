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
    bool holdAvailable;           // /dev/cpu_dma_latency can be held for the second column
    std::vector<FigureResult> results;

    // A few untimed calls before the timed ones of a round.
    unsigned int warmUpCalls() const { return options.samples / 10 + 1; }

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
