#ifndef RELAYGATE_BENCH_LOOPBACK_SOCKET_H
#define RELAYGATE_BENCH_LOOPBACK_SOCKET_H

namespace relaygate {
namespace bench {

// A TCP socket listening on 127.0.0.1 at a port of the system's choosing,
// which goes to `port`.  Throws std::runtime_error on failure.
int listenOnLoopback(unsigned short& port);

// A connected TCP socket to 127.0.0.1:`port` with Nagle's delay off, or -1.
int connectToLoopback(unsigned short port);

}  // namespace bench
}  // namespace relaygate

#endif
