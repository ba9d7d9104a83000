#ifndef RELAYGATE_BENCH_LATENCY_ROW_H
#define RELAYGATE_BENCH_LATENCY_ROW_H

#include <string>

#include "FigureResult.h"
#include "LatencySamples.h"

namespace relaygate {
namespace bench {

// A row for a timing judged by the ratio of its median to the median of the
// baseline round trips measured in the same rounds: met when the ratio is
// at most `maxRatio` (a reference row, judged by nothing, when maxRatio is
// 0).  Fails the figure (throws) when there are no samples.
FigureResult latencyRow(const std::string& figure, const std::string& title, const LatencySamples& samples,
                        const LatencySamples& baseline, double maxRatio);

}  // namespace bench
}  // namespace relaygate

#endif
