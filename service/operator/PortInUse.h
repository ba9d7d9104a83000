#ifndef RELAYGATED_PORT_IN_USE_H
#define RELAYGATED_PORT_IN_USE_H

#include <string>

namespace relaygate {
namespace service {

// What to add to "the port is in use": who holds the port (from the
// kernel's socket table, when it says) and which key of which store to
// change, e.g. " by uid 1001 (alice); give domain "" a free port with
// ListeningPort in [Relaygate] of /home/bob/.config/relaygate/default.ini".
std::string portInUseHint(const std::string& domain, unsigned short port);

}  // namespace service
}  // namespace relaygate

#endif
