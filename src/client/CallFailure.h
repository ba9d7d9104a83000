#ifndef RELAYGATE_CLIENT_CALL_FAILURE_H
#define RELAYGATE_CLIENT_CALL_FAILURE_H

#include <string>

struct soap;

namespace relaygate {

// What went wrong with a call that ended with `status`, in one line, for
// Relaygate::lastError().  Read right after the call, before its memory is
// released: a fault's text lives there.  What the peer wrote is cut short
// and kept to printable characters.
std::string describeCallFailure(struct soap* soap, int status, const std::string& endpoint);

// What a non-zero "ns3:ErrorCode" of the service means.
std::string describeServiceCode(int code);

}  // namespace relaygate

#endif
