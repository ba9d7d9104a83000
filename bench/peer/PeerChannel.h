#ifndef RELAYGATE_BENCH_PEER_CHANNEL_H
#define RELAYGATE_BENCH_PEER_CHANNEL_H

// A peer's two pipes to the driver: reports go out on one, the driver's
// word comes in on the other.  The driver says "go" with one byte per peer
// and "finish" by closing its end.

#include <cstdint>

#include "PeerReport.h"

namespace relaygate {
namespace bench {

class PeerChannel {
public:
    PeerChannel(std::uint32_t peerIndex, int reportFd, int controlFd);

    // Safe from any thread: one write() per record.
    void report(ReportKind kind, std::uint64_t seq = 0, std::int64_t timeNs = 0, std::int64_t value = 0);

    // Blocks until the driver says go (true) or finish (false).
    bool waitForGo();

    // Blocks until the driver says finish.
    void waitForFinish();

    // Whether the driver has said finish, without blocking longer than
    // `timeoutMs`.
    bool finishRequested(int timeoutMs);

    int controlFd() const { return m_controlFd; }

private:
    std::uint32_t m_peer;
    int m_reportFd;
    int m_controlFd;
};

}  // namespace bench
}  // namespace relaygate

#endif
