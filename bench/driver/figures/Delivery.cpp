// End to end and fan-out: from the start of postMessage in this process to
// onMessage in the listening processes, one message at a time, against the
// same road over MQTT at QoS 0 (publish in this process, a mosquitto of its
// own, subscriber callbacks in other processes) in the same round.  With
// one listener the row is the arrival; with several, the first and the last
// arrival of each message.

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include <ombrix/LocalMessage.h>
#include <ombrix/TextPayload.h>
#include <relaygate/MessageDispatcher.h>

#include "BenchMessage.h"
#include "BenchRun.h"
#include "MonotonicClock.h"
#include "PairedRounds.h"
#include "figures/Figures.h"
#include "figures/ListenerPeers.h"
#ifdef RELAYGATE_BENCH_WITH_MQTT
#include "MosquittoBroker.h"
#include "MqttPublisher.h"
#endif

namespace relaygate {
namespace bench {

namespace {

constexpr double kStartSeconds = 60;
constexpr double kFinishSeconds = 30;
// A message not in every listener's hands by then is lost.
constexpr std::int64_t kDeliveryTimeoutNs = 5LL * 1000000000;
// Losing this many in a row ends the figure: the rest would only wait.
constexpr unsigned int kLossesInARowToGiveUp = 3;
constexpr unsigned int kWarmUpMessages = 5;
constexpr unsigned int kMinMessages = 10;
// The fan-out whose targets are of record.
constexpr unsigned int kRecordFanOut = 100;

// One figure's settings, filled by position in the run functions below, with the fields for the
// last arrival ahead of those for the first. With a single listener the first* fields go unread.
struct DeliveryFigure {
    std::string figure;        // what --only takes
    std::string row;           // the rows' name, or their prefix
    std::size_t payloadBytes;
    unsigned int listeners;
    Goal allGoal;              // of the last arrival (the only one with one listener)
    double allBound;
    const char* allRecord;
    Goal firstGoal;
    double firstBound;
    const char* firstRecord;
};

// The arrivals of one message at every listener of a group.
struct Arrival {
    bool complete = false;
    std::int64_t first = 0;
    std::int64_t last = 0;
};

// Collects the reports for message seq until every listener has answered or the time limit,
// counted from the post and shared by the whole group, runs out. delivered needs one slot per
// listener and is cleared here, so both sides can use the same one. With three listeners reporting
// at 120, 100 and 150, first is 100 and last is 150; if only two report, complete stays false and
// missing grows by 1.
Arrival awaitArrivals(PeerGroup& group, std::uint64_t seq, unsigned int listeners, std::int64_t start,
                      std::vector<bool>& delivered, std::uint64_t& missing)
{
    std::fill(delivered.begin(), delivered.end(), false);
    Arrival arrival;
    unsigned int arrived = 0;
    PeerReport report;
    while (arrived < listeners && group.next(report, start + kDeliveryTimeoutNs)) {
        // This also skips other kinds of report and a second report from the same peer. The range
        // check has to stand before the lookup in delivered, which it keeps within bounds.
        if (report.kind != ReportKind::Received || report.seq != seq || report.peer >= listeners ||
            delivered[report.peer])
            continue;   // a late copy of an earlier message
        delivered[report.peer] = true;
        // The first report sets the value outright, as the initial 0 would win every min().
        arrival.first = arrived == 0 ? report.timeNs : std::min(arrival.first, report.timeNs);
        arrival.last = std::max(arrival.last, report.timeNs);
        ++arrived;
    }
    arrival.complete = arrived == listeners;
    missing += listeners - arrived;
    return arrival;
}

// How one side's messages went.
struct Side {
    // Runs on through all rounds, so no number is used twice within a figure and a late report
    // cannot pass for the current message.
    std::uint64_t seq = 0;
    // lost counts messages and missing counts deliveries: a message that reaches 8 of 10 listeners
    // adds 1 to lost and 2 to missing.
    std::uint64_t lost = 0;
    std::uint64_t missing = 0;
    std::uint64_t refused = 0;
    unsigned int lossesInARow = 0;

    // Books the outcome of one message. A complete arrival clears the losing streak, so two
    // losses, a success and two more losses go on, while a third loss in a row throws and ends the
    // figure before its rows are added. An uncounted message leaves no sample, but its loss still
    // counts.
    void arrived(const Arrival& arrival, bool counted, std::int64_t start, LatencySamples& first,
                 LatencySamples& last)
    {
        if (!arrival.complete) {
            ++lost;
            if (++lossesInARow >= kLossesInARowToGiveUp)
                throw std::runtime_error(std::to_string(kLossesInARowToGiveUp) + " messages in a row were lost");
            return;
        }
        lossesInARow = 0;
        if (counted) {
            // The listeners' times and start have to come from the same clock for this difference
            // to mean anything.
            first.add(arrival.first - start);
            last.add(arrival.last - start);
        }
    }
};

#ifdef RELAYGATE_BENCH_WITH_MQTT

// Runs one figure over both roads: starts the two listener groups and a broker, sends one message
// at a time from this process, and turns each round's median times into pairs. The listeners must
// be ready before the first post, or messages they missed would count as lost. They stay up
// through all rounds, so process start is not part of a timing.
void measureDelivery(BenchRun& run, const DeliveryFigure& figure)
{
    const unsigned int listeners = figure.listeners;
    const std::string topic = "bench." + figure.row;
    const std::string mqttTopic = "bench/" + figure.row;
    PeerGroup group(run.peerPath);
    ReadyTally tally = startListeners(run, group, topic, listeners, true, kStartSeconds);
    if (!tally.allReady())
        throw std::runtime_error("listeners did not subscribe: " + tally.describe());
    MosquittoBroker broker(run.domain.root());
    PeerGroup mqttGroup(run.peerPath);
    tally = startMqttSubscribers(mqttGroup, broker.port(), mqttTopic, listeners, true, kStartSeconds);
    if (!tally.allReady())
        throw std::runtime_error("MQTT subscribers did not subscribe: " + tally.describe());
    MqttPublisher publisher(broker.port());

    MessageDispatcher* dispatcher = MessageDispatcher::getInstance();
    // Built once and used for every post, so filling it stays out of the timings.
    boost::shared_ptr<TextPayload> payload = makePayload(figure.payloadBytes);
    std::string mqttPayload = markedBytes(MessageKind::Data, 0, figure.payloadBytes);
    std::vector<bool> delivered(listeners);
    Side relaygate;
    Side mqtt;

    const bool crowd = listeners > 1;
    // Whole units by integer division: 65536 / 1024 gives 64 KiB, and 1048576 gives 1 MiB.
    const std::string size = figure.payloadBytes >= 1048576
        ? std::to_string(figure.payloadBytes / 1048576) + " MiB"
        : std::to_string(figure.payloadBytes / 1024) + " KiB";
    // Several listeners give two rows, such as fanout-10.first and fanout-10.all. A single one
    // gives one row, since its first and last arrival are the same.
    std::vector<PairedRow> rows;
    if (crowd) {
        const std::string who = "one post (" + size + ") -> onMessage in each of " + std::to_string(listeners) +
                                " listening processes: ";
        const std::string mqttWho = "one MQTT QoS 0 publish -> callback in each of " + std::to_string(listeners) +
                                    " subscriber processes, local mosquitto: ";
        rows.push_back({figure.row + ".first", who + "the first has it", "us", mqttWho + "the first",
                        figure.firstGoal, figure.firstBound, figure.firstRecord});
        rows.push_back({figure.row + ".all", who + "all have it", "us", mqttWho + "all",
                        figure.allGoal, figure.allBound, figure.allRecord});
    } else {
        rows.push_back({figure.row, "post (" + size + ") -> onMessage in another process", "us",
                        "MQTT QoS 0 publish -> subscriber callback in another process, local mosquitto",
                        figure.allGoal, figure.allBound, figure.allRecord});
    }

    std::vector<FigureResult> results = runPairedRounds(run, figure.figure, rows, [&](const RoundContext& round) {
        LatencySamples first;
        LatencySamples last;
        LatencySamples mqttFirst;
        LatencySamples mqttLast;
        auto overRelaygate = [&] {
            timeBoxed(round.sideEnd(), kWarmUpMessages, kMinMessages, [&](bool counted) {
                const std::uint64_t seq = relaygate.seq++;
                boost::shared_ptr<LocalMessage> message = makeMessage(topic, MessageKind::Data, seq, payload);
                // The clock starts after the message is built, so only the post and the delivery
                // are timed.
                const std::int64_t start = nowNs();
                // A refused post has no arrival to wait for. It adds no sample and leaves the
                // losing streak as it is, but fails the rows at the end.
                if (dispatcher->postMessage(message) != MessageDispatcher::Success) {
                    ++relaygate.refused;
                    return;
                }
                relaygate.arrived(awaitArrivals(group, seq, listeners, start, delivered, relaygate.missing), counted,
                                  start, first, last);
            });
        };
        auto overMqtt = [&] {
            timeBoxed(round.sideEnd(), kWarmUpMessages, kMinMessages, [&](bool counted) {
                const std::uint64_t seq = mqtt.seq++;
                // Puts this message's number into the existing bytes before the clock starts, so
                // the payload is not built anew for each publish.
                remarkBytes(mqttPayload, MessageKind::Data, seq);
                const std::int64_t start = nowNs();
                if (!publisher.publish(mqttTopic, mqttPayload))
                    throw std::runtime_error("an MQTT publish failed");
                const Arrival arrival = awaitArrivals(mqttGroup, seq, listeners, start, delivered, mqtt.missing);
                // Called once the wait for arrivals is over, so its time does not fall inside the
                // measured span.
                publisher.service();
                mqtt.arrived(arrival, counted, start, mqttFirst, mqttLast);
            });
        };
        // The sides take turns within the round, so one road's traffic does not slow the other's.
        if (round.referenceFirst) {
            overMqtt();
            overRelaygate();
        } else {
            overRelaygate();
            overMqtt();
        }
        // The pairs follow the order of the rows above: the first arrival, then the last.
        if (crowd)
            return std::vector<RoundPair>{{first.medianUs(), mqttFirst.medianUs()},
                                          {last.medianUs(), mqttLast.medianUs()}};
        return std::vector<RoundPair>{{last.medianUs(), mqttLast.medianUs()}};
    });
    group.finish([](const PeerReport&) {}, kFinishSeconds);
    mqttGroup.finish([](const PeerReport&) {}, kFinishSeconds);

    for (FigureResult& row : results) {
        row.note = std::to_string(relaygate.lost) + " lost (" + std::to_string(relaygate.missing) +
                   " deliveries missing), " + std::to_string(relaygate.refused) + " posts refused; MQTT: " +
                   std::to_string(mqtt.lost) + " lost";
        if (relaygate.lost != 0 || relaygate.refused != 0)
            row.verdict = Verdict::NotMet;   // every message must reach every listener
        row.details["listeners"] = listeners;
        row.details["payloadBytes"] = figure.payloadBytes;
        row.details["lost"] = relaygate.lost;
        row.details["refused"] = relaygate.refused;
        row.details["mqttLost"] = mqtt.lost;
        run.results.push_back(row);
    }
}

#else

void measureDelivery(BenchRun&, const DeliveryFigure&)
{
    throw std::runtime_error("built without libmosquitto (scripts/setup installs libmosquitto-dev)");
}

#endif

}  // namespace

void runDelivery1K(BenchRun& run)
{
    measureDelivery(run, {"deliver-1k", "deliver-1k", 1024, 1, Goal::AtMost, 1.5,
                          "post -> onMessage, 1 KiB / MQTT QoS 0", Goal::None, 0, ""});
}

void runDelivery64K(BenchRun& run)
{
    measureDelivery(run, {"deliver-64k", "deliver-64k", 65536, 1, Goal::AtMost, 2,
                          "post -> onMessage, 64 KiB / MQTT", Goal::None, 0, ""});
}

void runDelivery1M(BenchRun& run)
{
    // Neither arrival has a goal at this size, so the row is there for comparison only.
    measureDelivery(run, {"deliver-1m", "deliver-1m", 1048576, 1, Goal::None, 0, "", Goal::None, 0, ""});
}

// Measures each fan-out in turn, with new listener processes and a new broker for each. Only a
// fan-out of 100 has targets, a bound of 1.5 for the last arrival and 4 for the first; any other,
// such as 10, is reported without a goal.
void runFanOut(BenchRun& run)
{
    for (unsigned int listeners : run.options.fanouts) {
        DeliveryFigure figure{"fanout", "fanout-" + std::to_string(listeners), 1024, listeners,
                              Goal::None, 0, "", Goal::None, 0, ""};
        if (listeners == kRecordFanOut)
            figure = {"fanout", figure.row, 1024, listeners, Goal::AtMost, 1.5, "fan-out 100, all / MQTT",
                      Goal::AtMost, 4, "fan-out 100, first / MQTT first"};
        measureDelivery(run, figure);
    }
}

}  // namespace bench
}  // namespace relaygate
