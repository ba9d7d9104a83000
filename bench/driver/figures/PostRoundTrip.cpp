// post-rtt: what a host waits for in postMessage with its session open, to
// a topic nobody listens on, against a bare HTTP/1.1 keep-alive round trip
// of the same bytes in the same round.

#include <string>

#include "BenchRun.h"
#include "PairedRounds.h"
#include "figures/Figures.h"
#include "figures/PostTiming.h"

namespace relaygate {
namespace bench {

namespace {

const char kTopic[] = "bench.quiet";
constexpr double kMaxRatio = 2;
constexpr unsigned int kWarmUpCalls = 20;
constexpr unsigned int kMinCalls = 20;

}  // namespace

void runPostRoundTrip(BenchRun& run)
{
    // Lives outside the rounds, so refusals add up over all of them, uncounted warm-up calls
    // included.
    PostTiming posts(kTopic, run.options.payloadBytes);
    // The one entry here goes with the one RoundPair returned per round and with results[0]. The
    // goal is a ratio of at most 2: 180 us against a bare 100 us is 1.8 and meets it.
    const std::vector<PairedRow> rows = {
        {"post-rtt",
         "postMessage round trip with an open session, " + std::to_string(run.options.payloadBytes) +
             "-byte payload, no listener",
         "us", "bare HTTP/1.1 keep-alive POST of the same bytes, answered with relaygated's", Goal::AtMost, kMaxRatio,
         "postMessage round trip, 1 KiB / bare HTTP"}};
    std::vector<FigureResult> results = runPairedRounds(run, "post-rtt", rows, [&](const RoundContext& round) {
        LatencySamples measured;
        LatencySamples reference;
        auto relaygate = [&] {
            // A call that does not count is still made, but nullptr drops its time; the bare side
            // does the same with `untimed`.
            timeBoxed(round.sideEnd(), kWarmUpCalls, kMinCalls,
                      [&](bool counted) { posts.post(1, counted ? &measured : nullptr); });
        };
        auto bare = [&] {
            LatencySamples untimed;
            timeBoxed(round.sideEnd(), kWarmUpCalls, kMinCalls,
                      [&](bool counted) { run.baseline.measure(1, counted ? reference : untimed); });
        };
        // The round decides which side goes first, so a drift within a round need not fall on the
        // same side each time.
        if (round.referenceFirst) {
            bare();
            relaygate();
        } else {
            relaygate();
            bare();
        }
        return std::vector<RoundPair>{{measured.medianUs(), reference.medianUs()}};
    });
    FigureResult& row = results[0];
    row.note = std::to_string(posts.refused()) + " refused; reference: " + std::to_string(run.baseline.requestBytes()) +
               "-byte request, " + std::to_string(run.baseline.replyBytes()) + "-byte reply";
    // A refused post leaves no sample, so the ratio alone would hide it; one refusal is enough to
    // fail the row.
    if (posts.refused() != 0) {
        row.note += "; first refusal code " + std::to_string(posts.firstRefusal());
        row.verdict = Verdict::NotMet;
    }
    row.details["refused"] = posts.refused();
    run.results.push_back(row);
}

}  // namespace bench
}  // namespace relaygate
