// A site's word on its last numbers travels unchanged for topics of any
// bytes, is cut into bodies of a bounded size, and a body from the network
// that it would not have written is refused.

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "SequenceAnnouncement.h"

namespace relaygate {
namespace federation {
namespace {

std::vector<LastNumber> awkwardNumbers()
{
    return {{"alarms", 1},
            {"", 7},
            {std::string("a\0b", 3), 42},
            {"plant.north ~ \xC3\xBC", 0xffffffffffffffffULL},
            {std::string(4096, 't'), 1ULL << 40}};
}

std::vector<LastNumber> decodedFrom(const std::vector<std::string>& bodies)
{
    std::vector<LastNumber> all;
    for (const std::string& body : bodies) {
        std::vector<LastNumber> numbers;
        EXPECT_EQ(AnnouncementKind::LastNumbers, decodeAnnouncement(body.data(), body.size(), numbers));
        all.insert(all.end(), numbers.begin(), numbers.end());
    }
    return all;
}

void expectSame(const std::vector<LastNumber>& expected, const std::vector<LastNumber>& got)
{
    ASSERT_EQ(expected.size(), got.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(expected[i].topic, got[i].topic) << i;
        EXPECT_EQ(expected[i].number, got[i].number) << i;
    }
}

TEST(SequenceAnnouncementTest, NumbersTravelUnchangedInBoundedBodies)
{
    const std::vector<LastNumber> numbers = awkwardNumbers();
    const std::vector<std::string> one = encodeLastNumbers(numbers, 1u << 20);
    ASSERT_EQ(1u, one.size());
    expectSame(numbers, decodedFrom(one));

    // Small bodies: each holds what fits, a longer topic a body of its own.
    const std::vector<std::string> cut = encodeLastNumbers(numbers, 64);
    EXPECT_EQ(3u, cut.size()) << "the three short ones fit in one";
    for (const std::string& body : cut)
        EXPECT_TRUE(body.size() <= 64 || decodedFrom({body}).size() == 1) << body.size();
    expectSame(numbers, decodedFrom(cut));

    EXPECT_TRUE(encodeLastNumbers({}, 64).empty()) << "nothing to say, nothing sent";
}

TEST(SequenceAnnouncementTest, ARequestIsItsOwnKind)
{
    const std::string request = encodeNumbersRequest();
    std::vector<LastNumber> numbers;
    EXPECT_EQ(AnnouncementKind::Request, decodeAnnouncement(request.data(), request.size(), numbers));
    EXPECT_TRUE(numbers.empty());
}

TEST(SequenceAnnouncementTest, ForeignOrDamagedBodiesAreRefused)
{
    const std::string good = encodeLastNumbers({{"alarms", 3}}, 1024).front();
    std::vector<std::string> bad = {std::string(), "RGN1", "RGN1L", "RGN1X", encodeNumbersRequest() + "x",
                                    good + "x"};
    std::string wrongMark = good;
    wrongMark[0] = 'X';
    bad.push_back(wrongMark);
    std::string zero = encodeLastNumbers({{"alarms", 1}}, 1024).front();
    zero[zero.size() - 1] = 0;   // the number 0: no site gives it
    bad.push_back(zero);
    std::string hugeLength = good;
    hugeLength[5] = static_cast<char>(0x7f);   // the topic's length, first byte
    bad.push_back(hugeLength);
    // Every cut of a good body.
    for (std::size_t length = 0; length < good.size(); ++length)
        bad.push_back(good.substr(0, length));
    for (const std::string& body : bad) {
        std::vector<LastNumber> numbers;
        EXPECT_EQ(AnnouncementKind::Malformed, decodeAnnouncement(body.data(), body.size(), numbers))
            << body.size() << " bytes";
    }
}

}  // namespace
}  // namespace federation
}  // namespace relaygate
