#ifndef RELAYGATE_BENCH_RELAYGATE_LISTENER_H
#define RELAYGATE_BENCH_RELAYGATE_LISTENER_H

#include <string>

#include "PeerChannel.h"

namespace relaygate {
namespace bench {

struct ListenerSettings {
    std::string domain;
    std::string topic;
    bool reportEach = false;   // a Received record per message, else only the totals
    unsigned int ends = 1;     // end markers (one per poster) that close a burst
};

// A host component that subscribes one sink to a topic and reports what
// arrives, until the driver says finish; then it removes the sink.
int runListener(const ListenerSettings& settings, PeerChannel& channel);

}  // namespace bench
}  // namespace relaygate

#endif
