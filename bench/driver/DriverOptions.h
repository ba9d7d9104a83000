#ifndef RELAYGATE_BENCH_DRIVER_OPTIONS_H
#define RELAYGATE_BENCH_DRIVER_OPTIONS_H

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace relaygate {
namespace bench {

struct DriverOptions {
    std::set<std::string> only;          // figures to run; empty: all
    unsigned int rounds = 5;             // rounds of every paired figure
    double roundSeconds = 2;             // least time of each side (figure, reference) of a round
    unsigned int samples = 1000;         // timed posts per round of the many-listeners figure
    std::uint64_t messages = 1000000;    // messages of the memory figure
    unsigned int listeners = 1000;       // processes of the many-listeners figure
    std::vector<unsigned int> fanouts = {10, 100};   // listening processes of each fan-out
    double deliveryWaitSeconds = 30;     // how long the many listeners may take to get a post
    std::size_t payloadBytes = 1024;     // payload of the round trip, the stream, the memory figure
    std::string jsonPath;                // where the results go as JSON; empty: nowhere
    std::string serviceLog;              // relaygated's log file; empty: inside the private domain
    std::string profileDir;              // with --profile: where the profiles go
    bool heldColumn = true;              // --cpu-idle both: each round also measured with idle CPUs held
    bool quick = false;
    bool profile = false;
    bool list = false;

    bool selected(const std::string& figure) const { return only.empty() || only.count(figure) != 0; }
};

// 0 when the options were read, 1 when --help was asked for (and printed),
// 2 on an error (printed to stderr).
int parseDriverOptions(int argc, char** argv, DriverOptions& options);

}  // namespace bench
}  // namespace relaygate

#endif
