#include "PeerChannel.h"

#include <cerrno>

#include <poll.h>
#include <unistd.h>

namespace relaygate {
namespace bench {

PeerChannel::PeerChannel(std::uint32_t peerIndex, int reportFd, int controlFd)
    : m_peer(peerIndex), m_reportFd(reportFd), m_controlFd(controlFd)
{
}

void PeerChannel::report(ReportKind kind, std::uint64_t seq, std::int64_t timeNs, std::int64_t value)
{
    PeerReport record{kind, m_peer, seq, timeNs, value};
    // A record is far below PIPE_BUF, so it is written whole or not at all;
    // a driver that is gone makes this fail, and the peer ends at its next
    // look at the control pipe.
    while (::write(m_reportFd, &record, sizeof record) < 0 && errno == EINTR) {
    }
}

bool PeerChannel::waitForGo()
{
    char byte = 0;
    for (;;) {
        ssize_t got = ::read(m_controlFd, &byte, 1);
        if (got == 1)
            return true;
        if (got < 0 && errno == EINTR)
            continue;
        return false;
    }
}

void PeerChannel::waitForFinish()
{
    char bytes[64];
    for (;;) {
        ssize_t got = ::read(m_controlFd, bytes, sizeof bytes);
        if (got == 0 || (got < 0 && errno != EINTR))
            return;
    }
}

bool PeerChannel::finishRequested(int timeoutMs)
{
    pollfd fd{m_controlFd, POLLIN, 0};
    int ready = ::poll(&fd, 1, timeoutMs);
    if (ready <= 0)
        return false;
    char bytes[64];
    ssize_t got = ::read(m_controlFd, bytes, sizeof bytes);
    return got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN);
}

}  // namespace bench
}  // namespace relaygate
