#ifndef RELAYGATED_FEDERATION_MESSAGE_ENVELOPE_H
#define RELAYGATED_FEDERATION_MESSAGE_ENVELOPE_H

#include <cstddef>
#include <string>

#include "RoutedMessage.h"

namespace relaygate {
namespace federation {

// The body of a message in the cluster: every field of a routed message,
// byte for byte, each string with its length in front, so that topics,
// types and payloads of any content travel unchanged.  It holds nothing
// else: no token, no challenge, nothing that names a local session.
std::string encodeEnvelope(const service::RoutedMessage& message);

// Reads a body written by encodeEnvelope().  The body comes from the
// network: anything else (a wrong mark, a length past the end, bytes left
// over, unknown flags, a string holding a control character that XML cannot
// carry) is refused and `message` is left unspecified.
bool decodeEnvelope(const char* data, std::size_t length, service::RoutedMessage& message);

}  // namespace federation
}  // namespace relaygate

#endif
