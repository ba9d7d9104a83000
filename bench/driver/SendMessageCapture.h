#ifndef RELAYGATE_BENCH_SEND_MESSAGE_CAPTURE_H
#define RELAYGATE_BENCH_SEND_MESSAGE_CAPTURE_H

#include <cstddef>
#include <string>

#include "RecordingRelay.h"

namespace relaygate {
namespace bench {

class BenchDomain;

// The bytes of one SendMessage exchange as the library and relaygated of
// this build write them: a peer posts one message of `payloadBytes` to
// `topic` through a RecordingRelay in front of the domain's relaygated.
// Throws std::runtime_error when no such exchange was seen.
HttpExchange captureSendMessage(const BenchDomain& domain, const std::string& peerPath, const std::string& topic,
                                std::size_t payloadBytes);

}  // namespace bench
}  // namespace relaygate

#endif
