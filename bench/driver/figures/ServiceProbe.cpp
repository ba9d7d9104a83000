// probe: what every postMessage pays, with its session open, to learn that
// the service host is up: the starter's probe, made as the library makes it
// (a starter for the domain, then pluginsLoaded).

#include <cstdio>
#include <string>

#include <ombrix/OmbrixStarter.h>

#include "BenchRun.h"
#include "MonotonicClock.h"
#include "figures/Figures.h"
#include "figures/LatencyRow.h"

namespace relaygate {
namespace bench {

namespace {

constexpr double kMaxMicroseconds = 2;
constexpr double kMaxRatio = 0.1;
// The probe is far cheaper than a round trip; more calls per round keep
// its percentiles steady.
constexpr unsigned int kCallsPerSample = 10;

}  // namespace

void runServiceProbe(BenchRun& run)
{
    const std::string domain = run.domain.name();
    LatencySamples samples;
    LatencySamples baseline;
    unsigned long down = 0;
    for (unsigned int round = 0; round < run.options.rounds; ++round) {
        run.warmUpBaseline();
        run.measureBaseline(run.options.samples, baseline);
        const unsigned int calls = (run.warmUpCalls() + run.options.samples) * kCallsPerSample;
        for (unsigned int call = 0; call < calls; ++call) {
            const std::int64_t start = nowNs();
            OmbrixStarter starter(domain);
            const bool up = starter.pluginsLoaded();
            const std::int64_t end = nowNs();
            if (!up)
                ++down;
            if (call >= run.warmUpCalls() * kCallsPerSample)
                samples.add(end - start);
        }
    }
    FigureResult row = latencyRow("probe", "\"is the service host up\" probe per call (OmbrixStarter::pluginsLoaded)",
                                  samples, baseline, 0);
    char target[64];
    std::snprintf(target, sizeof target, "<= %g us or <= %gx", kMaxMicroseconds, kMaxRatio);
    row.target = target;
    row.verdict = verdictOf(down == 0 && (*row.median <= kMaxMicroseconds || *row.ratio <= kMaxRatio));
    row.note = down == 0 ? "the host was up at every probe"
                         : std::to_string(down) + " probes found the host down although it ran";
    row.details["down"] = down;
    run.results.push_back(row);
}

}  // namespace bench
}  // namespace relaygate
