#ifndef RELAYGATED_FEDERATION_MESSAGE_ENVELOPE_H
#define RELAYGATED_FEDERATION_MESSAGE_ENVELOPE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "RoutedMessage.h"

namespace relaygate {
namespace federation {

// The body of a message in the cluster: every field of a routed message,
// byte for byte, each string with its length in front, so that topics,
// types and payloads of any content travel unchanged.  It holds nothing
// else: no token, no challenge, nothing that names a local session.
std::string encodeEnvelope(const service::RoutedMessage& message);

// The same with room for the publisher's number of the message (its place
// among what this site published on the topic), set by
// setEnvelopeSequence() once the number is known.  A receiver counts the
// numbers it never saw as lost; a body without one is not checked.
std::string encodeSequencedEnvelope(const service::RoutedMessage& message);
void setEnvelopeSequence(std::string& body, std::uint64_t sequence);

// Reads a body written by encodeEnvelope().  The body comes from the
// network: anything else (a wrong mark, a length past the end, bytes left
// over, unknown flags, a string holding a control character that XML cannot
// carry) is refused and `message` is left unspecified.
bool decodeEnvelope(const char* data, std::size_t length, service::RoutedMessage& message);
// The same, giving the publisher's number too (0 when the body has none; a
// body that says it has one but holds 0 is refused).
bool decodeEnvelope(const char* data, std::size_t length, service::RoutedMessage& message, std::uint64_t& sequence);

}  // namespace federation
}  // namespace relaygate

#endif
