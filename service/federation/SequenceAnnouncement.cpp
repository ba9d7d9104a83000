/*
 * Packs the last number of each topic into bodies short enough to send, and reads such bodies
 * back. A body is a four-byte mark and a kind byte; the numbers kind then repeats topic length,
 * topic bytes and number, big-endian so that hosts of either byte order agree. The decoder checks
 * what remains before each read, because the lengths come from the network.
 */
#include "SequenceAnnouncement.h"

#include <cstring>

namespace relaygate {
namespace federation {

namespace {

const char kMark[4] = {'R', 'G', 'N', '1'};
constexpr char kLastNumbers = 'L';
constexpr char kRequest = 'A';
constexpr std::size_t kHeadBytes = sizeof kMark + 1;
constexpr std::size_t kEntryFixedBytes = 4 + 8;   // topic length, number

void putBigEndian(std::string& out, std::uint64_t value, int bytes)
{
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8)
        out.push_back(static_cast<char>((value >> shift) & 0xff));
}

std::uint64_t getBigEndian(const char* data, int bytes)
{
    std::uint64_t value = 0;
    for (int i = 0; i < bytes; ++i)
        value = (value << 8) | static_cast<unsigned char>(data[i]);
    return value;
}

std::string head(char kind)
{
    std::string body(kMark, sizeof kMark);
    body.push_back(kind);
    return body;
}

}  // namespace

std::vector<std::string> encodeLastNumbers(const std::vector<LastNumber>& numbers, std::size_t maxBodyBytes)
{
    std::vector<std::string> bodies;
    std::string body;
    for (const LastNumber& entry : numbers) {
        // A full body is closed before the entry that would overflow it. With a limit of 40 and
        // five-byte topics, each entry takes 17 bytes: two make 5 + 34 = 39, and the third starts
        // a new body. An empty body skips the test, so an oversized topic still goes out, alone.
        if (!body.empty() && body.size() + kEntryFixedBytes + entry.topic.size() > maxBodyBytes) {
            bodies.push_back(std::move(body));
            // A moved-from string has unspecified content; clearing it makes the next test write a
            // new head.
            body.clear();
        }
        if (body.empty())
            body = head(kLastNumbers);
        putBigEndian(body, entry.topic.size(), 4);
        body.append(entry.topic);
        putBigEndian(body, entry.number, 8);
    }
    if (!body.empty())
        bodies.push_back(std::move(body));
    return bodies;
}

std::string encodeNumbersRequest()
{
    return head(kRequest);
}

AnnouncementKind decodeAnnouncement(const char* data, std::size_t length, std::vector<LastNumber>& numbers)
{
    numbers.clear();
    if (length < kHeadBytes || std::memcmp(data, kMark, sizeof kMark) != 0)
        return AnnouncementKind::Malformed;
    const char kind = data[sizeof kMark];
    if (kind == kRequest)
        return length == kHeadBytes ? AnnouncementKind::Request : AnnouncementKind::Malformed;
    // A head without entries is refused, since the encoder returns no body at all for an empty
    // list.
    if (kind != kLastNumbers || length == kHeadBytes)
        return AnnouncementKind::Malformed;
    std::size_t at = kHeadBytes;
    while (at < length) {
        if (length - at < kEntryFixedBytes)
            return AnnouncementKind::Malformed;
        const std::uint64_t topicBytes = getBigEndian(data + at, 4);
        at += 4;
        // The length is at most 2^32 - 1 and held in 64 bits, so adding the 8 bytes of the number
        // cannot wrap.
        if (length - at < topicBytes + 8)
            return AnnouncementKind::Malformed;
        LastNumber entry;
        entry.topic.assign(data + at, static_cast<std::size_t>(topicBytes));
        at += static_cast<std::size_t>(topicBytes);
        entry.number = getBigEndian(data + at, 8);
        at += 8;
        if (entry.number == 0)
            return AnnouncementKind::Malformed;
        numbers.push_back(std::move(entry));
    }
    return AnnouncementKind::LastNumbers;
}

}  // namespace federation
}  // namespace relaygate
