// mqtt-deliver and mqtt-fanout: the same road as post-deliver and
// post-fanout through a local mosquitto broker at QoS 0, as context for
// what a message broker on loopback costs.  They are judged by nothing.

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchMessage.h"
#include "BenchRun.h"
#include "MonotonicClock.h"
#include "figures/Figures.h"
#include "figures/LatencyRow.h"
#include "figures/ListenerPeers.h"
#ifdef RELAYGATE_BENCH_WITH_MQTT
#include "MosquittoBroker.h"
#include "MqttPublisher.h"
#endif

namespace relaygate {
namespace bench {

namespace {

#ifdef RELAYGATE_BENCH_WITH_MQTT

constexpr double kStartSeconds = 60;
constexpr double kFinishSeconds = 30;
constexpr std::int64_t kDeliveryTimeoutNs = 5LL * 1000000000;
constexpr unsigned int kLossesInARowToGiveUp = 3;

// Publishes one message at a time and waits until every subscriber has reported it, so messages do
// not queue behind each other. A sample is the time from before the publish to the last arrival.
void measureMqtt(BenchRun& run, const std::string& figure, const std::string& topic, unsigned int subscribers,
                 const std::string& relaygateRow)
{
    // Declared before the peers and the publisher, so it is destroyed after them: the broker
    // outlives what is connected to it.
    MosquittoBroker broker(run.domain.root());
    PeerGroup group(run.peerPath);
    for (unsigned int i = 0; i < subscribers; ++i)
        group.start({"mqtt-listen", "--port", std::to_string(broker.port()), "--topic", topic});
    ReadyTally tally = collectReady(group, subscribers, kStartSeconds);
    if (!tally.allReady())
        throw std::runtime_error("MQTT subscribers did not subscribe: " + tally.describe());
    MqttPublisher publisher(broker.port());

    LatencySamples samples;
    LatencySamples baseline;
    // Runs on over rounds and warm-ups, so each message has its own number and a late arrival of
    // an earlier one cannot be taken for the current one.
    std::uint64_t seq = 0;
    std::uint64_t lost = 0;
    unsigned int lossesInARow = 0;
    std::vector<bool> delivered(subscribers);
    for (unsigned int round = 0; round < run.options.rounds && lossesInARow < kLossesInARowToGiveUp; ++round) {
        run.warmUpBaseline();
        run.measureBaseline(run.options.samples, baseline);
        const unsigned int calls = run.warmUpCalls() + run.options.samples;
        for (unsigned int call = 0; call < calls && lossesInARow < kLossesInARowToGiveUp; ++call, ++seq) {
            const std::string payload = markedBytes(seq, run.options.payloadBytes);
            const std::int64_t start = nowNs();
            if (!publisher.publish(topic, payload))
                throw std::runtime_error("an MQTT publish failed");
            std::fill(delivered.begin(), delivered.end(), false);
            unsigned int arrived = 0;
            std::int64_t last = start;
            PeerReport report;
            while (arrived < subscribers && group.next(report, start + kDeliveryTimeoutNs)) {
                if (report.kind != ReportKind::Received || report.seq != seq || report.peer >= subscribers ||
                    delivered[report.peer])
                    continue;
                delivered[report.peer] = true;
                ++arrived;
                // Arrivals at 180, 240 and 210 us after the start give a sample of 240. timeNs was
                // taken in the subscriber's process, so the subtraction needs a clock that all
                // processes on the machine share.
                last = std::max(last, report.timeNs);
            }
            publisher.service();
            // QoS 0 does not redeliver, so a missing message is given up after 5 s and counted as
            // lost, with no sample. Three in a row end both loops, after about 15 s of waiting; a
            // complete delivery resets that count. Losses during warm-up count as well.
            if (arrived < subscribers) {
                ++lost;
                ++lossesInARow;
                continue;
            }
            lossesInARow = 0;
            if (call >= run.warmUpCalls())
                samples.add(last - start);
        }
    }
    group.finish([](const PeerReport&) {}, kFinishSeconds);

    const std::string title = subscribers == 1
        ? "MQTT QoS 0 publish -> subscriber callback in another process, local mosquitto"
        : "one MQTT QoS 0 publish -> callback in each of " + std::to_string(subscribers) + " subscriber processes";
    FigureResult row = latencyRow(figure, title, samples, baseline, 0);
    row.note = std::to_string(lost) + " lost";
    // The comparison is added only when the other figure already has a row with a median in this
    // run, and a zero median here is skipped because it is the divisor. 150 us there against 100
    // us here reads as 1.50x.
    if (const FigureResult* relaygate = run.find(relaygateRow)) {
        if (relaygate->median && *row.median > 0) {
            char text[96];
            std::snprintf(text, sizeof text, "; %s is %.2fx this", relaygateRow.c_str(),
                          *relaygate->median / *row.median);
            row.note += text;
        }
    }
    row.details["subscribers"] = subscribers;
    row.details["lost"] = lost;
    run.results.push_back(row);
}

#else

// Lets both entry points build without the MQTT library; running either then fails with this
// message.
void measureMqtt(BenchRun&, const std::string&, const std::string&, unsigned int, const std::string&)
{
    throw std::runtime_error("built without libmosquitto (scripts/setup installs libmosquitto-dev)");
}

#endif

}  // namespace

void runMqttDelivery(BenchRun& run)
{
    measureMqtt(run, "mqtt-deliver", "bench/one", 1, "post-deliver");
}

void runMqttFanOut(BenchRun& run)
{
    measureMqtt(run, "mqtt-fanout", "bench/fanout", run.options.fanout, "post-fanout");
}

}  // namespace bench
}  // namespace relaygate
