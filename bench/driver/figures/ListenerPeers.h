#ifndef RELAYGATE_BENCH_LISTENER_PEERS_H
#define RELAYGATE_BENCH_LISTENER_PEERS_H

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
// message when `reportEach`) and waits up to `seconds` for their answers.
ReadyTally startListeners(BenchRun& run, PeerGroup& group, const std::string& topic, unsigned int count,
                          bool reportEach, double seconds);

// Waits for the Ready answers of `count` peers already started.
ReadyTally collectReady(PeerGroup& group, unsigned int count, double seconds);

}  // namespace bench
}  // namespace relaygate

#endif
