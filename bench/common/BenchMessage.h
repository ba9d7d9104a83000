#ifndef RELAYGATE_BENCH_BENCH_MESSAGE_H
#define RELAYGATE_BENCH_BENCH_MESSAGE_H

// The messages the benchmark posts.  The sequence number travels in the
// message type, written with a fixed width so that every message of a run
// has the same size on the wire.

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

class LocalMessage;
class TextPayload;

namespace relaygate {
namespace bench {

enum class MessageKind { Data, End, Other };

// A text payload of `bytes` characters; posts share one.
boost::shared_ptr<TextPayload> makePayload(std::size_t bytes);

// A data message ("bench/<seq>") or the end marker ("end/<seq>", seq being
// how many data messages were posted before it).
boost::shared_ptr<LocalMessage> makeMessage(const std::string& topic, MessageKind kind, std::uint64_t seq,
                                            const boost::shared_ptr<TextPayload>& payload);

// The kind and sequence number of a message type made by makeMessage.
MessageKind parseMessageType(const std::string& type, std::uint64_t& seq);

// The same marking for a payload of raw bytes (the MQTT references): the
// marker of a data message or of the end marker, then filler up to `bytes`.
std::string markedBytes(MessageKind kind, std::uint64_t seq, std::size_t bytes);
// Marks `bytes` (made by markedBytes) anew, in place, as markedBytes would.
void remarkBytes(std::string& bytes, MessageKind kind, std::uint64_t seq);
MessageKind parseMarkedBytes(const void* data, std::size_t length, std::uint64_t& seq);

}  // namespace bench
}  // namespace relaygate

#endif
