// Throughput: posters in their own processes posting as fast as
// postMessage returns, listeners in theirs, for a round; the posts that
// reached every listener they were meant for, per second from the first
// post to the last arrival, against MQTT publishers and subscribers over a
// local mosquitto doing the same in the same round.  1 -> 1; 4 -> 4 on one
// topic (each listener has every post); 4 -> 4 on four topics (poster i to
// listener i).

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "BenchRun.h"
#include "PairedRounds.h"
#include "figures/Figures.h"
#include "figures/ListenerPeers.h"
#ifdef RELAYGATE_BENCH_WITH_MQTT
#include "MosquittoBroker.h"
#endif

namespace relaygate {
namespace bench {

namespace {

constexpr double kStartSeconds = 60;
constexpr double kFinishSeconds = 30;
// How long the posters may overrun a burst (a post held by back-pressure)
// and the listeners may take to drain what is queued.
constexpr double kOverrunSeconds = 120;

struct ThroughputFigure {
    const char* figure;
    unsigned int pairs;    // posters, and listeners
    bool oneTopic;
    Goal goal;
    double bound;
    const char* record;
    const char* title;
};

// The posters and listeners of one side.
struct Crowd {
    std::unique_ptr<PeerGroup> posters;
    std::unique_ptr<PeerGroup> listeners;
    std::uint64_t lost = 0;
    std::uint64_t refused = 0;
    unsigned int unended = 0;
};

#ifdef RELAYGATE_BENCH_WITH_MQTT

void startCrowd(BenchRun& run, Crowd& crowd, const ThroughputFigure& figure, unsigned short mqttPort)
{
    crowd.posters.reset(new PeerGroup(run.peerPath));
    crowd.listeners.reset(new PeerGroup(run.peerPath));
    const std::string base = mqttPort != 0 ? std::string("bench/") + figure.figure : std::string("bench.") + figure.figure;
    const unsigned int ends = figure.oneTopic ? figure.pairs : 1;
    BurstSettings burst;
    burst.seconds = run.options.roundSeconds;
    burst.payloadBytes = run.options.payloadBytes;
    for (unsigned int i = 0; i < figure.pairs; ++i) {
        const std::string topic = figure.oneTopic ? base : base + "." + std::to_string(i);
        ReadyTally tally = mqttPort != 0
            ? startMqttSubscribers(*crowd.listeners, mqttPort, topic, 1, false, kStartSeconds, ends)
            : startListeners(run, *crowd.listeners, topic, 1, false, kStartSeconds, ends);
        if (!tally.allReady())
            throw std::runtime_error("a listener did not subscribe: " + tally.describe());
        tally = startPoster(run, *crowd.posters, topic, burst, mqttPort, kStartSeconds);
        if (!tally.allReady())
            throw std::runtime_error("a poster could not start: " + tally.describe());
    }
}

// Posts per second that reached their listeners, in one burst.
double burstRate(Crowd& crowd, const ThroughputFigure& figure)
{
    const BurstTotals totals = runBurst(*crowd.posters, *crowd.listeners, kOverrunSeconds);
    const std::uint64_t perPost = figure.oneTopic ? figure.pairs : 1;
    const std::uint64_t expected = totals.posted * perPost;
    crowd.lost += expected > totals.received ? expected - totals.received : 0;
    crowd.refused += totals.refused;
    crowd.unended += totals.unended;
    if (totals.unended != 0 || totals.seconds() <= 0)
        return 0;
    return static_cast<double>(totals.received) / static_cast<double>(perPost) / totals.seconds();
}

void measureThroughput(BenchRun& run, const ThroughputFigure& figure)
{
    MosquittoBroker broker(run.domain.root());
    Crowd relaygate;
    Crowd mqtt;
    startCrowd(run, relaygate, figure, 0);
    startCrowd(run, mqtt, figure, broker.port());
    const std::vector<PairedRow> rows = {{figure.figure, figure.title, "posts/s",
                                          "MQTT QoS 0 publishers -> subscribers the same way, local mosquitto",
                                          figure.goal, figure.bound, figure.record}};
    std::vector<FigureResult> results = runPairedRounds(run, figure.figure, rows, [&](const RoundContext& round) {
        double measured = 0;
        double reference = 0;
        if (round.referenceFirst) {
            reference = burstRate(mqtt, figure);
            measured = burstRate(relaygate, figure);
        } else {
            measured = burstRate(relaygate, figure);
            reference = burstRate(mqtt, figure);
        }
        return std::vector<RoundPair>{{measured, reference}};
    });
    for (Crowd* crowd : {&relaygate, &mqtt}) {
        crowd->posters->finish([](const PeerReport&) {}, kFinishSeconds);
        crowd->listeners->finish([](const PeerReport&) {}, kFinishSeconds);
    }
    FigureResult& row = results[0];
    row.note = std::to_string(relaygate.lost) + " lost, " + std::to_string(relaygate.refused) +
               " posts refused; MQTT: " + std::to_string(mqtt.lost) + " lost";
    if (relaygate.lost != 0 || relaygate.refused != 0)
        row.verdict = Verdict::NotMet;
    row.details["lost"] = relaygate.lost;
    row.details["refused"] = relaygate.refused;
    row.details["mqttLost"] = mqtt.lost;
    run.results.push_back(row);
}

#else

void measureThroughput(BenchRun&, const ThroughputFigure&)
{
    throw std::runtime_error("built without libmosquitto (scripts/setup installs libmosquitto-dev)");
}

#endif

}  // namespace

void runStream(BenchRun& run)
{
    measureThroughput(run, {"stream", 1, true, Goal::AtLeast, 1, "",
                            "1 poster -> 1 listener, each in its own process, posting as fast as postMessage returns"});
}

void runFourToFourOneTopic(BenchRun& run)
{
    measureThroughput(run, {"4to4-topic", 4, true, Goal::AtLeast, 1, "4 -> 4 one topic, posts/s / MQTT",
                            "4 posters -> 4 listeners on one topic (each listener has every post)"});
}

void runFourToFourTopics(BenchRun& run)
{
    measureThroughput(run, {"4to4-topics", 4, false, Goal::None, 0, "",
                            "4 posters -> 4 listeners on 4 topics (poster i to listener i)"});
}

}  // namespace bench
}  // namespace relaygate
