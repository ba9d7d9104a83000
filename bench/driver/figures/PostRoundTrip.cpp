// post-rtt: what a host waits for in postMessage with its session open, to
// a topic nobody listens on, against the bare round trip of the same bytes.

#include <string>

#include "BenchRun.h"
#include "figures/Figures.h"
#include "figures/LatencyRow.h"
#include "figures/PostTiming.h"

namespace relaygate {
namespace bench {

namespace {

const char kTopic[] = "bench.quiet";
constexpr double kMaxRatio = 2.5;

}  // namespace

void runPostRoundTrip(BenchRun& run)
{
    PostTiming posts(kTopic, run.options.payloadBytes);
    LatencySamples samples;
    LatencySamples baseline;
    for (unsigned int round = 0; round < run.options.rounds; ++round) {
        run.warmUpBaseline();
        run.measureBaseline(run.options.samples, baseline);
        posts.post(run.warmUpCalls(), nullptr);
        posts.post(run.options.samples, &samples);
    }
    FigureResult row = latencyRow("post-rtt",
                                  "postMessage round trip with an open session, " +
                                      std::to_string(run.options.payloadBytes) + "-byte payload, no listener",
                                  samples, baseline, kMaxRatio);
    row.note = std::to_string(posts.refused()) + " refused; baseline: " + std::to_string(run.baseline.requestBytes()) +
               "-byte request, " + std::to_string(run.baseline.replyBytes()) + "-byte reply";
    if (posts.refused() != 0)
        row.note += "; first refusal code " + std::to_string(posts.firstRefusal());
    row.details["refused"] = posts.refused();
    run.results.push_back(row);
}

}  // namespace bench
}  // namespace relaygate
