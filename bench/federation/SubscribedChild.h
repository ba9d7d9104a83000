#ifndef RELAYGATE_BENCH_SUBSCRIBED_CHILD_H
#define RELAYGATE_BENCH_SUBSCRIBED_CHILD_H

#include <string>

#include <relaygate/IMessageSink.h>

namespace relaygate {
namespace bench {

// The listening child of a federation run: joins `domain`, subscribes `sink`
// to `topic`, says "ready" on stdout and stays subscribed until its standard
// input ends (the parent closing it).  1 when the subscription failed.
int listenUntilInputEnds(const std::string& domain, const std::string& topic, IMessageSink& sink);

}  // namespace bench
}  // namespace relaygate

#endif
