#ifndef RELAYGATED_PEER_PROCESSES_H
#define RELAYGATED_PEER_PROCESSES_H

#include <chrono>
#include <cstdint>
#include <mutex>
#include <unordered_map>

#include <sys/types.h>

#include "ClientProcess.h"

namespace relaygate {
namespace service {

// Which process holds a socket, by the socket's inode: a table of every
// socket descriptor of the processes this user may look into (its own, or
// all as root), read from /proc.  Reading it costs a pass over /proc, so it
// is read again only for a socket it does not know, and then at most once
// per `rereadAfter` or ten times what the last pass took, whichever is
// longer; a `rereadAfter` of 0 reads it for every such socket.
class PeerProcesses {
public:
    using Clock = std::chrono::steady_clock;

    explicit PeerProcesses(std::chrono::milliseconds rereadAfter = std::chrono::milliseconds(100));

    // The pid of the process holding the socket; 0 when none is known.
    // May read the table again.
    std::uint64_t processOf(std::uint64_t inode, Clock::time_point now);

    // The same from the table as it is, without reading it again.
    std::uint64_t knownProcessOf(std::uint64_t inode) const;

    // The process holding the socket of user `owner`, with its start time
    // and name; unknown (pid 0) when the table does not name it (not read
    // again yet, or a process this user may not look into) or the process
    // it names no longer holds the socket.  Never a pid that another
    // process got since.
    ClientProcess clientProcess(uid_t owner, std::uint64_t inode, Clock::time_point now);

    // Whether the process holds the socket among its descriptors now.
    static bool holdsSocket(std::uint64_t pid, std::uint64_t inode);

    // The process, when it still is `candidate` (same pid and start) and
    // holds the socket; unknown otherwise.  Costs a look at its
    // descriptors only, not a pass over /proc.
    static ClientProcess confirm(const ClientProcess& candidate, std::uint64_t inode);

private:
    void readTableLocked();

    const std::chrono::milliseconds m_rereadAfter;
    mutable std::mutex m_mutex;
    bool m_read = false;
    Clock::time_point m_readAt;
    Clock::duration m_readTook{0};
    std::unordered_map<std::uint64_t, std::uint64_t> m_processBySocket;
};

}  // namespace service
}  // namespace relaygate

#endif
