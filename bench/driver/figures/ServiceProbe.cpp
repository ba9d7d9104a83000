// probe: what every postMessage pays, with its session open, to learn that
// the service host is up: the starter's probe, made as the library makes it
// (a starter for the domain, then pluginsLoaded).

#include <cstdio>
#include <string>
#include <vector>

#include <ombrix/OmbrixStarter.h>

#include "BenchRun.h"
#include "MonotonicClock.h"
#include "figures/Figures.h"
#include "PairedRounds.h"

namespace relaygate {
namespace bench {

namespace {

constexpr double kMaxMicroseconds = 2;
constexpr double kMaxRatio = 0.1;
// The probe is far cheaper than a round trip: a sample is the mean of a
// few calls, so that reading the clock is not most of it.
constexpr unsigned int kCallsPerSample = 10;
constexpr unsigned int kWarmUpCalls = 20;
constexpr unsigned int kMinCalls = 20;

}  // namespace

void runServiceProbe(BenchRun& run)
{
    const std::string domain = run.domain.name();
    unsigned long down = 0;
    const std::vector<PairedRow> rows = {{"probe",
                                          "\"is the service host up\" probe per call (OmbrixStarter::pluginsLoaded)",
                                          "us", "bare HTTP/1.1 keep-alive round trip of a SendMessage's bytes",
                                          Goal::AtMost, kMaxRatio, ""}};
    std::vector<FigureResult> results = runPairedRounds(run, "probe", rows, [&](const RoundContext& round) {
        LatencySamples measured;
        LatencySamples reference;
        auto probe = [&] {
            timeBoxed(round.sideEnd(), kWarmUpCalls, kMinCalls, [&](bool counted) {
                const std::int64_t start = nowNs();
                for (unsigned int i = 0; i < kCallsPerSample; ++i) {
                    OmbrixStarter starter(domain);
                    if (!starter.pluginsLoaded())
                        ++down;
                }
                if (counted)
                    measured.add((nowNs() - start) / kCallsPerSample);
            });
        };
        auto bare = [&] {
            LatencySamples untimed;
            timeBoxed(round.sideEnd(), kWarmUpCalls, kMinCalls,
                      [&](bool counted) { run.baseline.measure(1, counted ? reference : untimed); });
        };
        if (round.referenceFirst) {
            bare();
            probe();
        } else {
            probe();
            bare();
        }
        return std::vector<RoundPair>{{measured.medianUs(), reference.medianUs()}};
    });
    FigureResult& row = results[0];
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
