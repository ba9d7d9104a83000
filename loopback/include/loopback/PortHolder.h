#ifndef LOOPBACK_PORT_HOLDER_H
#define LOOPBACK_PORT_HOLDER_H

#include <string>

#include <sys/types.h>

namespace loopback {

// Who holds a TCP port on this machine, from the kernel's socket tables
// (/proc/net/tcp and tcp6): the owner of a socket listening on it, failing
// that of any open socket bound to it.  False when no socket that a process
// holds has the port (or the tables cannot be read), as when a port was
// taken and freed again in between.  `tablesDirectory` (default /proc/net)
// lets a test read tables of its own.
bool portHolder(unsigned short port, uid_t& holder);
bool portHolder(unsigned short port, uid_t& holder, const std::string& tablesDirectory);

}  // namespace loopback

#endif
