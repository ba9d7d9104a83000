// stream: one poster process posting as fast as postMessage returns, one
// listener process taking them; does the listener keep up, and is nothing
// lost?

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchRun.h"
#include "MonotonicClock.h"
#include "figures/Figures.h"
#include "figures/ListenerPeers.h"

namespace relaygate {
namespace bench {

namespace {

const char kTopic[] = "bench.stream";
constexpr double kStartSeconds = 60;
constexpr double kFinishSeconds = 30;
constexpr double kMinRatio = 0.9;
// How long the poster may overrun its burst (a post stuck in a call limit)
// and the listener may take to drain what is queued.
constexpr double kOverrunSeconds = 120;

struct Burst {
    std::uint64_t posted = 0;
    std::uint64_t refused = 0;
    std::int64_t start = 0;
    std::int64_t end = 0;
    std::uint64_t received = 0;
    std::int64_t lastReceived = 0;
    bool ended = false;   // the listener saw the end marker
};

// The poster's totals come as two reports, taken in either order; without both, the burst cannot
// be judged and this throws. A listener that stays silent does not throw: `ended` stays false and
// `received` says nothing.
Burst runBurst(PeerGroup& poster, PeerGroup& listener, double seconds)
{
    Burst burst;
    poster.go(1);
    std::int64_t deadline = nowNs() + static_cast<std::int64_t>((seconds + kOverrunSeconds) * 1e9);
    bool posted = false;
    bool counted = false;
    PeerReport report;
    while (!(posted && counted) && poster.next(report, deadline)) {
        if (report.kind == ReportKind::Posted) {
            burst.posted = report.seq;
            burst.end = report.timeNs;
            burst.start = report.value;
            posted = true;
        } else if (report.kind == ReportKind::Failures) {
            burst.refused = report.seq;
            counted = true;
        }
    }
    if (!posted || !counted)
        throw std::runtime_error("the poster did not finish its burst");
    // A fresh 120 s, counted from when the poster's totals are in, so an overrunning poster does
    // not use up the listener's time to drain.
    deadline = nowNs() + static_cast<std::int64_t>(kOverrunSeconds * 1e9);
    while (listener.next(report, deadline)) {
        if (report.kind == ReportKind::Ended) {
            burst.received = report.seq;
            burst.lastReceived = report.timeNs;
            burst.ended = true;
            break;
        }
    }
    return burst;
}

}  // namespace

void runSustainedStream(BenchRun& run)
{
    // Both peers serve all rounds, each go(1) in runBurst starting the next burst. The listener is
    // ready before the poster is started, so nothing is posted unheard.
    PeerGroup listener(run.peerPath);
    ReadyTally tally = startListeners(run, listener, kTopic, 1, false, kStartSeconds);
    if (!tally.allReady())
        throw std::runtime_error("the listener did not subscribe: " + tally.describe());
    PeerGroup poster(run.peerPath);
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%g", run.options.streamSeconds);
    poster.start({"post", "--domain", run.domain.name(), "--topic", kTopic, "--seconds", seconds, "--payload-bytes",
                  std::to_string(run.options.payloadBytes)});
    tally = collectReady(poster, 1, kStartSeconds);
    if (!tally.allReady())
        throw std::runtime_error("the poster could not open its session: " + tally.describe());

    std::vector<double> postedRates;
    std::vector<double> receivedRates;
    // Above any real ratio, so the first round's value replaces it through min().
    double worstRatio = 1e300;
    std::uint64_t lost = 0;
    std::uint64_t refused = 0;
    std::uint64_t unended = 0;
    for (unsigned int round = 0; round < run.options.rounds; ++round) {
        Burst burst = runBurst(poster, listener, run.options.streamSeconds);
        if (!burst.ended) {
            // The end marker never came: what the listener got is unknown.
            ++unended;
            // The whole burst is booked as lost, and a ratio of 0 fails the run. The round adds no
            // rate, so the medians cover the other rounds only.
            lost += burst.posted;
            worstRatio = 0;
            continue;
        }
        const double postedRate = burst.posted / ((burst.end - burst.start) / 1e9);
        // Runs from the poster's start to the later of its end and the time in the listener's
        // Ended report. With 100000 posted in 10 s and the listener done at 12.5 s, the rates are
        // 10000 and 8000 msg/s: a ratio of 0.8, below 0.9 although nothing was lost.
        const double span = (std::max(burst.lastReceived, burst.end) - burst.start) / 1e9;
        const double receivedRate = burst.received / span;
        postedRates.push_back(postedRate);
        receivedRates.push_back(receivedRate);
        worstRatio = std::min(worstRatio, receivedRate / postedRate);
        // The counts are unsigned, so a surplus at the listener is taken as 0 instead of wrapping.
        lost += burst.posted > burst.received ? burst.posted - burst.received : 0;
        refused += burst.refused;
    }
    poster.finish([](const PeerReport&) {}, kFinishSeconds);
    listener.finish([](const PeerReport&) {}, kFinishSeconds);

    // Takes a copy, so sorting leaves the caller's rates in round order for the details. With an
    // even count it picks the lower middle: of four values, index (4 - 1) / 2 = 1.
    auto median = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return values.empty() ? 0.0 : values[(values.size() - 1) / 2];
    };
    FigureResult row;
    row.figure = row.row = "stream";
    char title[160];
    std::snprintf(title, sizeof title,
                  "one poster -> one listener, %g s per round: rate received (baseline: rate posted), ratio of the "
                  "worst round",
                  run.options.streamSeconds);
    row.title = title;
    row.unit = "msg/s";
    row.median = median(receivedRates);
    row.baseline = median(postedRates);
    row.ratio = worstRatio;
    row.target = ">= 0.9x, 0 lost";
    // One bad round is enough to fail: the ratio is the worst, not the median, and a single lost
    // message fails the run even when the rate held.
    row.verdict = verdictOf(unended == 0 && lost == 0 && worstRatio >= kMinRatio);
    row.note = std::to_string(lost) + " lost, " + std::to_string(refused) + " posts refused";
    if (unended != 0)
        row.note += ", " + std::to_string(unended) + " rounds whose end marker never arrived";
    row.details = {{"receivedRates", receivedRates}, {"postedRates", postedRates}, {"lost", lost},
                   {"refused", refused}, {"roundsWithoutEnd", unended}};
    run.results.push_back(row);
}

}  // namespace bench
}  // namespace relaygate
