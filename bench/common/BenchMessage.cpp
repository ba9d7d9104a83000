/*
 * Writes a message's kind and sequence number as a short text marker and reads it back. For a
 * LocalMessage the marker is the message type; for raw bytes it stands at the front, followed by
 * filler. Both forms share marker() for writing and parseDigits() for reading, so the prefixes and
 * the digit count have to stay the same for both directions.
 */
#include "BenchMessage.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include <ombrix/CommonMessageProperties.h>
#include <ombrix/LocalMessage.h>
#include <ombrix/TextPayload.h>

namespace relaygate {
namespace bench {

namespace {

const char kDataPrefix[] = "bench/";
const char kEndPrefix[] = "end/";
// Sequence number 42 is written as "bench/0000000042". Padding does not shorten longer numbers and
// parseDigits takes exactly this many digits, so numbers must stay below 10000000000.
constexpr int kSeqDigits = 10;

std::string marker(const char* prefix, std::uint64_t seq)
{
    char text[64];
    std::snprintf(text, sizeof text, "%s%0*" PRIu64, prefix, kSeqDigits, seq);
    return text;
}

// Accepts digits alone, without sign or blanks, and writes seq only when all of them are valid.
// Ten digits cannot overflow 64 bits.
bool parseDigits(const char* begin, std::size_t length, std::uint64_t& seq)
{
    if (length != static_cast<std::size_t>(kSeqDigits))
        return false;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < length; ++i) {
        if (begin[i] < '0' || begin[i] > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(begin[i] - '0');
    }
    seq = value;
    return true;
}

}  // namespace

boost::shared_ptr<TextPayload> makePayload(std::size_t bytes)
{
    std::string error;
    return TextPayload::create(std::string(bytes, 'x'), error);
}

boost::shared_ptr<LocalMessage> makeMessage(const std::string& topic, MessageKind kind, std::uint64_t seq,
                                            const boost::shared_ptr<TextPayload>& payload)
{
    CommonMessageProperties properties;
    properties.targetTopic = topic;
    properties.messageType = marker(kind == MessageKind::End ? kEndPrefix : kDataPrefix, seq);
    boost::shared_ptr<LocalMessage> message(new LocalMessage(properties));
    message->setPayload(payload);
    return message;
}

// The whole type must be prefix plus ten digits: "bench/0000000042" gives Data and 42, while
// "bench/42" gives Other and leaves seq as it was.
MessageKind parseMessageType(const std::string& type, std::uint64_t& seq)
{
    // sizeof counts the terminating null of the array, hence the minus one.
    const std::size_t dataLength = sizeof kDataPrefix - 1;
    const std::size_t endLength = sizeof kEndPrefix - 1;
    if (type.compare(0, dataLength, kDataPrefix) == 0 &&
        parseDigits(type.data() + dataLength, type.size() - dataLength, seq))
        return MessageKind::Data;
    if (type.compare(0, endLength, kEndPrefix) == 0 &&
        parseDigits(type.data() + endLength, type.size() - endLength, seq))
        return MessageKind::End;
    return MessageKind::Other;
}

// The marker is never cut: asking for 4 bytes of a data message still gives 16.
std::string markedBytes(MessageKind kind, std::uint64_t seq, std::size_t bytes)
{
    std::string text = marker(kind == MessageKind::End ? kEndPrefix : kDataPrefix, seq);
    if (text.size() < bytes)
        text.append(bytes - text.size(), 'x');
    return text;
}

void remarkBytes(std::string& bytes, MessageKind kind, std::uint64_t seq)
{
    const std::string text = marker(kind == MessageKind::End ? kEndPrefix : kDataPrefix, seq);
    if (bytes.size() < text.size())
        bytes.resize(text.size(), 'x');
    // The end marker is shorter than a data one: what follows it is filler.
    bytes.replace(0, text.size(), text);
    // A data marker has 16 characters and an end marker 14, so an end marker written over a data
    // one leaves two old digits at positions 14 and 15, which become filler here. For a data
    // marker the range is empty.
    std::fill(bytes.begin() + static_cast<long>(text.size()),
              bytes.begin() + static_cast<long>(std::min(bytes.size(), sizeof kDataPrefix - 1 + kSeqDigits)), 'x');
}

MessageKind parseMarkedBytes(const void* data, std::size_t length, std::uint64_t& seq)
{
    const char* text = static_cast<const char*>(data);
    for (const char* prefix : {kDataPrefix, kEndPrefix}) {
        const std::size_t prefixLength = std::strlen(prefix);
        // The length is checked first so that neither the comparison nor the digit parser reads
        // past the data. Unlike parseMessageType, this accepts filler after the digits.
        if (length >= prefixLength + kSeqDigits && std::memcmp(text, prefix, prefixLength) == 0 &&
            parseDigits(text + prefixLength, kSeqDigits, seq))
            return prefix == kDataPrefix ? MessageKind::Data : MessageKind::End;
    }
    return MessageKind::Other;
}

}  // namespace bench
}  // namespace relaygate
