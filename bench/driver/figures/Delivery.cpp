// post-deliver and post-fanout: from the start of postMessage in this
// process to onMessage in the last of the listening processes, one message
// at a time, against the bare round trip.

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <ombrix/LocalMessage.h>
#include <ombrix/TextPayload.h>
#include <relaygate/MessageDispatcher.h>

#include "BenchMessage.h"
#include "BenchRun.h"
#include "MonotonicClock.h"
#include "figures/Figures.h"
#include "figures/LatencyRow.h"
#include "figures/ListenerPeers.h"

namespace relaygate {
namespace bench {

namespace {

constexpr double kStartSeconds = 60;
constexpr double kFinishSeconds = 30;
// A message not in every listener's hands by then is lost.
constexpr std::int64_t kDeliveryTimeoutNs = 5LL * 1000000000;
// Losing this many in a row ends the figure: the rest would only wait.
constexpr unsigned int kLossesInARowToGiveUp = 3;

struct DeliveryFigure {
    const char* figure;
    const char* topic;
    double maxRatio;
};

void measureDelivery(BenchRun& run, const DeliveryFigure& figure, unsigned int listeners)
{
    PeerGroup group(run.peerPath);
    ReadyTally tally = startListeners(run, group, figure.topic, listeners, true, kStartSeconds);
    if (!tally.allReady())
        throw std::runtime_error("listeners did not subscribe: " + tally.describe());

    MessageDispatcher* dispatcher = MessageDispatcher::getInstance();
    boost::shared_ptr<TextPayload> payload = makePayload(run.options.payloadBytes);
    LatencySamples samples;
    LatencySamples baseline;
    std::uint64_t seq = 0;
    std::uint64_t refused = 0;
    std::uint64_t lost = 0;
    std::uint64_t missingDeliveries = 0;
    unsigned int lossesInARow = 0;
    std::vector<bool> delivered(listeners);
    for (unsigned int round = 0; round < run.options.rounds && lossesInARow < kLossesInARowToGiveUp; ++round) {
        run.warmUpBaseline();
        run.measureBaseline(run.options.samples, baseline);
        const unsigned int calls = run.warmUpCalls() + run.options.samples;
        for (unsigned int call = 0; call < calls && lossesInARow < kLossesInARowToGiveUp; ++call, ++seq) {
            boost::shared_ptr<LocalMessage> message = makeMessage(figure.topic, MessageKind::Data, seq, payload);
            const std::int64_t start = nowNs();
            if (dispatcher->postMessage(message) != MessageDispatcher::Success) {
                ++refused;
                continue;
            }
            std::fill(delivered.begin(), delivered.end(), false);
            unsigned int arrived = 0;
            std::int64_t last = start;
            PeerReport report;
            while (arrived < listeners && group.next(report, start + kDeliveryTimeoutNs)) {
                if (report.kind != ReportKind::Received || report.seq != seq || report.peer >= listeners ||
                    delivered[report.peer])
                    continue;   // a late copy of an earlier message
                delivered[report.peer] = true;
                ++arrived;
                last = std::max(last, report.timeNs);
            }
            if (arrived < listeners) {
                ++lost;
                ++lossesInARow;
                missingDeliveries += listeners - arrived;
                continue;
            }
            lossesInARow = 0;
            if (call >= run.warmUpCalls())
                samples.add(last - start);
        }
    }
    group.finish([](const PeerReport&) {}, kFinishSeconds);

    const std::string title = listeners == 1
        ? "post -> onMessage in another process"
        : "one post -> onMessage in each of " + std::to_string(listeners) + " listening processes (the last)";
    FigureResult row = latencyRow(figure.figure, title, samples, baseline, figure.maxRatio);
    row.note = std::to_string(lost) + " lost (" + std::to_string(missingDeliveries) + " deliveries missing), " +
               std::to_string(refused) + " posts refused";
    if (lossesInARow >= kLossesInARowToGiveUp)
        row.note += "; gave up after " + std::to_string(kLossesInARowToGiveUp) + " lost in a row";
    if (lost != 0 || refused != 0)
        row.verdict = Verdict::NotMet;   // every message must reach every listener
    row.details["listeners"] = listeners;
    row.details["lost"] = lost;
    row.details["missingDeliveries"] = missingDeliveries;
    row.details["refused"] = refused;
    run.results.push_back(row);
}

}  // namespace

void runPostDelivery(BenchRun& run)
{
    measureDelivery(run, {"post-deliver", "bench.one", 3.5}, 1);
}

void runPostFanOut(BenchRun& run)
{
    measureDelivery(run, {"post-fanout", "bench.fanout", 10}, run.options.fanout);
}

}  // namespace bench
}  // namespace relaygate
