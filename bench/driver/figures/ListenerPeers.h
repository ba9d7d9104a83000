#ifndef RELAYGATE_BENCH_LISTENER_PEERS_H
#define RELAYGATE_BENCH_LISTENER_PEERS_H

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "PeerGroup.h"

namespace relaygate {
namespace bench {

struct BenchRun;

// How the peers of a group answered their setting up.
struct ReadyTally {
    unsigned int ready = 0;                          // answered 0
    std::map<std::int64_t, unsigned int> failures;   // code -> peers that answered it
    unsigned int silent = 0;                         // did not answer in time

    bool allReady() const { return failures.empty() && silent == 0; }
    std::string describe() const;   // e.g. "998 ready, 2 answered 10"
};

// Starts `count` listening peers on `topic` in `group` (each reporting every
// message when `reportEach`, else a burst's totals after `ends` end
// markers) and waits up to `seconds` for their answers.
ReadyTally startListeners(BenchRun& run, PeerGroup& group, const std::string& topic, unsigned int count,
                          bool reportEach, double seconds, unsigned int ends = 1);

// The same with MQTT subscribers of the broker at `port`.
ReadyTally startMqttSubscribers(PeerGroup& group, unsigned short port, const std::string& topic, unsigned int count,
                                bool reportEach, double seconds, unsigned int ends = 1);

// What a poster is to do in each burst.
struct BurstSettings {
    double seconds = 1;
    std::size_t payloadBytes = 1024;
    double rate = 0;   // posts per second (0: as fast as they go)
};

// Starts one posting peer on `topic` (Relaygate, or MQTT at the broker's
// `mqttPort` when it is not 0) and waits up to `seconds` for its answer.
ReadyTally startPoster(BenchRun& run, PeerGroup& group, const std::string& topic, const BurstSettings& burst,
                       unsigned short mqttPort, double seconds);

// One burst of every poster in `posters` to the listeners in `listeners`:
// what was posted and what arrived.
struct BurstTotals {
    std::uint64_t posted = 0;
    std::uint64_t refused = 0;
    std::uint64_t received = 0;   // over every listener
    std::int64_t start = 0;       // the first poster's start
    std::int64_t end = 0;         // the last poster's end of posting, or the last arrival if later
    unsigned int unended = 0;     // listeners whose end markers did not all come

    double seconds() const { return (end - start) / 1e9; }
};

// Lets every poster go and waits for their totals and every listener's,
// each for up to `seconds` beyond the burst.  Throws when a poster does not
// report.
BurstTotals runBurst(PeerGroup& posters, PeerGroup& listeners, double seconds);

// Waits for the Ready answers of `count` peers already started.
ReadyTally collectReady(PeerGroup& group, unsigned int count, double seconds);

}  // namespace bench
}  // namespace relaygate

#endif
