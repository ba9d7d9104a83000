#ifndef RELAYGATE_BENCH_RELAYGATE_POSTER_H
#define RELAYGATE_BENCH_RELAYGATE_POSTER_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "PeerChannel.h"

namespace relaygate {
namespace bench {

struct PosterSettings {
    std::string domain;
    std::string topic;
    std::uint64_t count = 0;        // stop after this many posts (0: no limit)
    double seconds = 0;             // stop after this long (0: no limit)
    std::size_t payloadBytes = 1024;
    double rate = 0;                // posts per second, paced (0: as fast as the dispatcher takes them)
    std::uint64_t progressAt = 0;   // report a Progress record after this many posts (0: none)
    bool warmUp = true;             // open the session with a post to "<topic>.warmup" before Ready
    bool waitForGo = true;          // post only once the driver says go
};

// A host component that posts as fast as the dispatcher takes messages (or
// at a paced rate), then posts the end marker and reports its totals.
int runPoster(const PosterSettings& settings, PeerChannel& channel);

}  // namespace bench
}  // namespace relaygate

#endif
