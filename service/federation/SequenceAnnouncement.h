#ifndef RELAYGATED_FEDERATION_SEQUENCE_ANNOUNCEMENT_H
#define RELAYGATED_FEDERATION_SEQUENCE_ANNOUNCEMENT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace relaygate {
namespace federation {

// A site's word on the numbers it gave: per topic, the last one.  A
// receiver that missed the end of a stream learns from it that something
// is missing, though no later message comes to show the gap.  The other
// kind of body asks every site to say its last numbers again (a site that
// was away sends it when it is back).
struct LastNumber {
    std::string topic;
    std::uint64_t number = 0;   // at least 1
};

// Bodies of the numbers, each within `maxBodyBytes` (a body holds at least
// one topic, so one with a longer topic is longer).  None for no numbers.
std::vector<std::string> encodeLastNumbers(const std::vector<LastNumber>& numbers, std::size_t maxBodyBytes);
std::string encodeNumbersRequest();

enum class AnnouncementKind { LastNumbers, Request, Malformed };

// Reads a body from the network: anything encodeLastNumbers() or
// encodeNumbersRequest() would not have written is Malformed, and
// `numbers` is then left unspecified.
AnnouncementKind decodeAnnouncement(const char* data, std::size_t length, std::vector<LastNumber>& numbers);

}  // namespace federation
}  // namespace relaygate

#endif
