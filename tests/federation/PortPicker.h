#ifndef RELAYGATE_TESTS_FEDERATION_PORT_PICKER_H
#define RELAYGATE_TESTS_FEDERATION_PORT_PICKER_H

namespace relaygate {
namespace testing {

// A TCP port on 127.0.0.1 that is free now, below the kernel's ephemeral
// range: a port the kernel hands out for bind(0) may meanwhile become the
// source port of some outgoing connection, which then keeps a server that
// starts later from listening on it.  Test processes running side by side
// agree through a lock file per port (in the system's temporary folder),
// held until the process ends, so no two of them pick the same port.
unsigned short pickUnusedPort();

}  // namespace testing
}  // namespace relaygate

#endif
