// cpu: the CPU time relaygated and a listening process spend per message,
// one poster at a fixed rate to one listener, against mosquitto and an MQTT
// subscriber carrying the same messages at the same rate in the same round.

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchRun.h"
#include "PairedRounds.h"
#include "ProcessStatus.h"
#include "figures/Figures.h"
#include "figures/ListenerPeers.h"
#ifdef RELAYGATE_BENCH_WITH_MQTT
#include "MosquittoBroker.h"
#endif

namespace relaygate {
namespace bench {

namespace {

const char kTopic[] = "bench.cpu";
const char kMqttTopic[] = "bench/cpu";
// Posts per second, the same on both sides, so that the CPU figures compare brokers under equal
// load.
constexpr double kRate = 2000;
constexpr double kStartSeconds = 60;
constexpr double kFinishSeconds = 30;
// runBurst counts this from the go signal and not from the end of the burst, so it has to be
// longer than a round's burst.
constexpr double kOverrunSeconds = 120;

#ifdef RELAYGATE_BENCH_WITH_MQTT

// One road of the comparison: a poster and a listener process that stay up for all rounds, and the
// broker between them. The two counts add up over the rounds.
struct CpuSide {
    PeerGroup posters;
    PeerGroup listeners;
    pid_t broker;
    std::uint64_t lost = 0;
    std::uint64_t refused = 0;

    CpuSide(const std::string& peerPath, pid_t brokerPid) : posters(peerPath), listeners(peerPath), broker(brokerPid) {}

    // Microseconds of CPU per message of the broker and of the listener,
    // over one burst.
    std::pair<double, double> burst()
    {
        // The readings bracket the burst, so only CPU time spent between them is charged to it. A
        // negative reading means failure and is checked after the burst.
        const std::int64_t brokerBefore = cpuTimeNs(broker);
        const std::int64_t listenerBefore = cpuTimeNs(listeners.pid(0));
        const BurstTotals totals = runBurst(posters, listeners, kOverrunSeconds);
        const std::int64_t brokerAfter = cpuTimeNs(broker);
        const std::int64_t listenerAfter = cpuTimeNs(listeners.pid(0));
        if (brokerBefore < 0 || brokerAfter < 0 || listenerBefore < 0 || listenerAfter < 0)
            throw std::runtime_error("cannot read the CPU time of the broker or of the listener");
        // With one listener, posted minus received is the loss. The counts are unsigned, so the
        // subtraction is made only when it cannot wrap.
        lost += totals.posted > totals.received ? totals.posted - totals.received : 0;
        refused += totals.refused;
        // Without an end report the count is incomplete, and with no message there is nothing to
        // divide by, so the burst yields zeros.
        if (totals.unended != 0 || totals.received == 0)
            return {0, 0};
        const double messages = static_cast<double>(totals.received);
        // Dividing by 1e3 turns nanoseconds into microseconds: 0.4 s of CPU over 10000 messages is
        // 400000000 / 1e3 / 10000 = 40 us per message.
        return {(brokerAfter - brokerBefore) / 1e3 / messages, (listenerAfter - listenerBefore) / 1e3 / messages};
    }
};

// Starts the listener first and the poster only once the listener has subscribed, so that no early
// message can miss it. An mqttPort of 0 selects relaygated, any other value the MQTT peers. The
// burst itself begins later, with the go that runBurst gives.
void startSide(BenchRun& run, CpuSide& side, const std::string& topic, unsigned short mqttPort)
{
    ReadyTally tally = mqttPort != 0 ? startMqttSubscribers(side.listeners, mqttPort, topic, 1, false, kStartSeconds)
                                     : startListeners(run, side.listeners, topic, 1, false, kStartSeconds);
    if (!tally.allReady())
        throw std::runtime_error("the listener did not subscribe: " + tally.describe());
    BurstSettings burst;
    burst.seconds = run.options.roundSeconds;
    burst.payloadBytes = run.options.payloadBytes;
    burst.rate = kRate;
    tally = startPoster(run, side.posters, topic, burst, mqttPort, kStartSeconds);
    if (!tally.allReady())
        throw std::runtime_error("the poster could not start: " + tally.describe());
}

#endif

}  // namespace

void runCpuPerMessage(BenchRun& run)
{
#ifdef RELAYGATE_BENCH_WITH_MQTT
    MosquittoBroker broker(run.domain.root());
    CpuSide relaygate(run.peerPath, run.domain.servicePid());
    CpuSide mqtt(run.peerPath, broker.pid());
    startSide(run, relaygate, kTopic, 0);
    startSide(run, mqtt, kMqttTopic, broker.port());
    char rate[64];
    std::snprintf(rate, sizeof rate, "1 -> 1 at %.0f posts/s, %zu-byte payload", kRate, run.options.payloadBytes);
    // The rows stand in the order of the pairs that the round callback returns: broker first,
    // listener second.
    const std::vector<PairedRow> rows = {
        {"cpu.service", std::string("relaygated's CPU time per message, ") + rate, "us/msg",
         "mosquitto's CPU time per message, the same traffic", Goal::AtMost, 1.5,
         "relaygated CPU per message / mosquitto"},
        {"cpu.listener", std::string("the listening process's CPU time per message, ") + rate, "us/msg",
         "the MQTT subscriber process's", Goal::None, 0, ""}};
    std::vector<FigureResult> results = runPairedRounds(run, "cpu", rows, [&](const RoundContext& round) {
        std::pair<double, double> measured;
        std::pair<double, double> reference;
        // The round decides which side goes first. The bursts run one after the other, so they do
        // not compete for the CPU.
        if (round.referenceFirst) {
            reference = mqtt.burst();
            measured = relaygate.burst();
        } else {
            measured = relaygate.burst();
            reference = mqtt.burst();
        }
        return std::vector<RoundPair>{{measured.first, reference.first}, {measured.second, reference.second}};
    });
    for (CpuSide* side : {&relaygate, &mqtt}) {
        side->posters.finish([](const PeerReport&) {}, kFinishSeconds);
        side->listeners.finish([](const PeerReport&) {}, kFinishSeconds);
    }
    for (FigureResult& row : results) {
        row.note = std::to_string(relaygate.lost) + " lost, " + std::to_string(relaygate.refused) +
                   " posts refused; MQTT: " + std::to_string(mqtt.lost) + " lost";
        // One lost or refused message fails a row that has a target; a Reference row has none to
        // fail and keeps its verdict.
        if (relaygate.lost != 0 || relaygate.refused != 0)
            row.verdict = row.verdict == Verdict::Reference ? row.verdict : Verdict::NotMet;
        run.results.push_back(row);
    }
#else
    (void)run;
    throw std::runtime_error("built without libmosquitto (scripts/setup installs libmosquitto-dev)");
#endif
}

}  // namespace bench
}  // namespace relaygate
