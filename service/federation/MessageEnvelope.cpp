/*
 * Writes a routed message as one flat run of bytes and reads it back, checking it on the way. The
 * layout is a mark, a flags byte, two integers, six length-prefixed strings and, if flagged, a
 * number at the very end. Writer and reader share no description of that layout but the order of
 * their calls, so a field added or moved in one must be in the other too. A numbered body is made
 * in two steps: it is encoded with a blank number, which is filled in later without encoding
 * again.
 */
#include "MessageEnvelope.h"

#include <cstdint>
#include <cstring>

namespace relaygate {
namespace federation {

namespace {

// A plain array without a closing zero, so that its sizeof is exactly the four bytes written and
// compared.
const char kMark[4] = {'R', 'G', 'F', '1'};

// One bit each in a single byte. The last entry is the sum of the others (1 + 2 + 4 + 8 + 16 =
// 31), and a new flag must be added to it or the decoder refuses bodies that carry it.
enum Flags : unsigned char {
    kHasDeliveryMode = 1,
    kHasSessionId = 2,
    kHasPayload = 4,
    kHasPayloadXml = 8,
    kHasSequence = 16,   // eight bytes after the payload: the publisher's number of it
    kKnownFlags = 31
};

constexpr std::size_t kSequenceBytes = 8;
// The flags byte comes right after the four bytes of the mark; encodeSequencedEnvelope() relies on
// this to change it in place.
constexpr std::size_t kFlagsOffset = 4;

// Highest byte first, whatever the machine's own order: 258 is written as 0, 0, 1, 2.
void putUint32(std::string& out, std::uint32_t value)
{
    out.push_back(static_cast<char>((value >> 24) & 0xff));
    out.push_back(static_cast<char>((value >> 16) & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
    out.push_back(static_cast<char>(value & 0xff));
}

void putString(std::string& out, const std::string& text)
{
    putUint32(out, static_cast<std::uint32_t>(text.size()));
    out.append(text);
}

// A cursor over bytes it does not own, which must outlive it. Each read checks what is left before
// it copies or moves on. A failed read can still have consumed part of a field, such as a string's
// length, so the caller has to give up at the first false.
class Reader {
public:
    Reader(const char* data, std::size_t length) : m_data(data), m_left(length) {}

    bool bytes(void* out, std::size_t count)
    {
        if (count > m_left)
            return false;
        std::memcpy(out, m_data, count);
        m_data += count;
        m_left -= count;
        return true;
    }

    bool uint32(std::uint32_t& value)
    {
        unsigned char raw[4];
        if (!bytes(raw, sizeof raw))
            return false;
        value = (std::uint32_t(raw[0]) << 24) | (std::uint32_t(raw[1]) << 16) | (std::uint32_t(raw[2]) << 8) |
                std::uint32_t(raw[3]);
        return true;
    }

    bool int32(int& value)
    {
        std::uint32_t raw = 0;
        if (!uint32(raw))
            return false;
        // Undoes the cast to unsigned made when writing: -1 travels as four bytes of 0xff and
        // comes back as -1.
        value = static_cast<int>(static_cast<std::int32_t>(raw));
        return true;
    }

    bool string(std::string& text)
    {
        std::uint32_t size = 0;
        // The length is held against the bytes really left before anything is allocated, so a huge
        // claimed length costs no memory.
        if (!uint32(size) || size > m_left)
            return false;
        text.assign(m_data, size);
        m_data += size;
        m_left -= size;
        return true;
    }

    bool uint64(std::uint64_t& value)
    {
        std::uint32_t high = 0;
        std::uint32_t low = 0;
        if (!uint32(high) || !uint32(low))
            return false;
        value = (std::uint64_t(high) << 32) | low;
        return true;
    }

    bool atEnd() const { return m_left == 0; }

private:
    const char* m_data;
    std::size_t m_left;
};

// XML 1.0 carries no C0 control character but tab, line feed and carriage
// return; a string holding one could not reach a receiver unchanged.
bool carriableInXml(const std::string& text)
{
    // Read as unsigned, because where char is signed the bytes of non-ASCII UTF-8 text would be
    // negative and pass for control characters.
    for (unsigned char c : text) {
        if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return false;
    }
    return true;
}

}  // namespace

std::string encodeEnvelope(const service::RoutedMessage& message)
{
    std::string out;
    // The fixed part takes 37 bytes: 4 for the mark, 1 for the flags, 8 for the integers and 24
    // for six lengths. With the 8 of a number that makes 45, so 64 leaves room for both forms.
    out.reserve(64 + message.topic.size() + message.replyTopic.size() + message.type.size() +
                message.sessionId.size() + message.messageId.size() + message.payloadXml.size());
    out.append(kMark, sizeof kMark);
    unsigned char flags = 0;
    if (message.hasDeliveryMode)
        flags |= kHasDeliveryMode;
    if (message.hasSessionId)
        flags |= kHasSessionId;
    if (message.hasPayload)
        flags |= kHasPayload;
    if (message.hasPayloadXml)
        flags |= kHasPayloadXml;
    out.push_back(static_cast<char>(flags));
    putUint32(out, static_cast<std::uint32_t>(message.priority));
    // Written whether or not its flag is set, as are the strings below, so the position of a field
    // never depends on the flags.
    putUint32(out, static_cast<std::uint32_t>(message.deliveryMode));
    putString(out, message.topic);
    putString(out, message.replyTopic);
    putString(out, message.type);
    putString(out, message.sessionId);
    putString(out, message.messageId);
    putString(out, message.payloadXml);
    return out;
}

// The zeros appended here only hold the place. A body sent without setEnvelopeSequence() would be
// refused, as the decoder takes no number 0.
std::string encodeSequencedEnvelope(const service::RoutedMessage& message)
{
    std::string out = encodeEnvelope(message);
    out[kFlagsOffset] = static_cast<char>(static_cast<unsigned char>(out[kFlagsOffset]) | kHasSequence);
    out.append(kSequenceBytes, '\0');
    return out;
}

// Overwrites the last eight bytes, highest first, so the body must come from
// encodeSequencedEnvelope(); on a plain one this would write over the end of its fields. Can be
// called again to change the number.
void setEnvelopeSequence(std::string& body, std::uint64_t sequence)
{
    const std::size_t at = body.size() - kSequenceBytes;
    for (std::size_t i = 0; i < kSequenceBytes; ++i)
        body[at + i] = static_cast<char>((sequence >> (8 * (kSequenceBytes - 1 - i))) & 0xff);
}

// Takes numbered bodies as well; the number is checked and then let go.
bool decodeEnvelope(const char* data, std::size_t length, service::RoutedMessage& message)
{
    std::uint64_t sequence = 0;
    return decodeEnvelope(data, length, message, sequence);
}

// Fills the message while it reads, so a refusal can leave it half written. The flags are turned
// into fields only after the whole body has been read.
bool decodeEnvelope(const char* data, std::size_t length, service::RoutedMessage& message, std::uint64_t& sequence)
{
    // Cleared first, so that a body without a number gives 0 and not what the caller's variable
    // held before.
    sequence = 0;
    Reader reader(data, length);
    char mark[sizeof kMark];
    unsigned char flags = 0;
    if (!reader.bytes(mark, sizeof mark) || std::memcmp(mark, kMark, sizeof kMark) != 0)
        return false;
    if (!reader.bytes(&flags, 1) || (flags & ~kKnownFlags) != 0)
        return false;
    if ((flags & kHasPayloadXml) != 0 && (flags & kHasPayload) == 0)
        return false;
    if (!reader.int32(message.priority) || !reader.int32(message.deliveryMode))
        return false;
    if (!reader.string(message.topic) || !reader.string(message.replyTopic) || !reader.string(message.type) ||
        !reader.string(message.sessionId) || !reader.string(message.messageId) ||
        !reader.string(message.payloadXml))
        return false;
    // Numbers start at 1: a zero could not tell a stream's start from none.
    if ((flags & kHasSequence) != 0 && (!reader.uint64(sequence) || sequence == 0))
        return false;
    // Also catches a body that carries a number without its flag: eight bytes would be left over.
    if (!reader.atEnd())
        return false;
    message.hasDeliveryMode = (flags & kHasDeliveryMode) != 0;
    message.hasSessionId = (flags & kHasSessionId) != 0;
    message.hasPayload = (flags & kHasPayload) != 0;
    message.hasPayloadXml = (flags & kHasPayloadXml) != 0;
    // Text present without its flag contradicts itself and is refused; a flag with empty text is
    // accepted, since a value can be given and empty.
    if ((!message.hasPayloadXml && !message.payloadXml.empty()) || (!message.hasSessionId && !message.sessionId.empty()))
        return false;
    for (const std::string* text : {&message.topic, &message.replyTopic, &message.type, &message.sessionId,
                                    &message.messageId, &message.payloadXml}) {
        if (!carriableInXml(*text))
            return false;
    }
    return true;
}

}  // namespace federation
}  // namespace relaygate
