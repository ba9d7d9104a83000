#ifndef LOOPBACK_PEER_OWNER_H
#define LOOPBACK_PEER_OWNER_H

#include <cstdint>
#include <string>

#include <sys/types.h>

namespace loopback {

// Who owns the other end of a connected TCP socket on this machine.  The
// answer comes from the kernel's socket table (sock_diag), so neither end
// can lie about it.  Each returns false, with a reason in `error`, when the
// far end cannot be found or is no socket that a process holds: a client
// that closed its end (FIN_WAIT, TIME_WAIT) has no owner, whatever uid the
// table shows for it, and is never taken for root.

// For a client: the owner of the service's accepted socket or, while the
// service has not taken the connection yet, of the listener that will.
bool serviceOwner(int fd, uid_t& owner, std::string& error);

// For a service: the owner of the client's socket, which must still be
// open in the client's process.
bool clientOwner(int fd, uid_t& owner, std::string& error);
// ... and that socket's inode, which names it among a process's
// descriptors ("socket:[inode]").
bool clientSocket(int fd, uid_t& owner, std::uint64_t& inode, std::string& error);

// True for this process's effective user and for root; otherwise false
// with a reason naming both users.
bool isTrustedOwner(uid_t owner, std::string& error);

}  // namespace loopback

#endif
