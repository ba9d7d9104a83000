// The cluster form of a routed message: every field comes back byte for
// byte, and a body that was not written by the encoder is refused.

#include <string>

#include <gtest/gtest.h>

#include "MessageEnvelope.h"

namespace relaygate {
namespace federation {
namespace {

using service::RoutedMessage;

// A message with every field set, holding values that a careless encoding would change: a negative
// priority, a two-byte UTF-8 character and spaces in the topic, and quotes, a newline, a tab and
// an entity in the XML.
RoutedMessage fullMessage()
{
    RoutedMessage message;
    message.topic = "plant.north \xC3\xA9 *>";
    message.replyTopic = "replies.~";
    message.type = "order.created";
    message.priority = -7;
    message.hasDeliveryMode = true;
    message.deliveryMode = 2;
    message.hasSessionId = true;
    message.sessionId = "5b1f8c8e-4a53-4e0c-9d3f-1f0c2b6a7e11";
    message.messageId = "0c6b3a2e-7f41-4d7b-a1c5-2f6e8d9b0a13";
    message.hasPayload = true;
    message.hasPayloadXml = true;
    message.payloadXml = "<order id=\"7\">\n\t<item>tea &amp; cake</item></order>";
    return message;
}

// Compares the has-flags apart from their values, so a field that is absent and one that is
// present but empty do not pass as equal. EXPECT lets one run show each field that differs.
void expectSame(const RoutedMessage& a, const RoutedMessage& b)
{
    EXPECT_EQ(a.topic, b.topic);
    EXPECT_EQ(a.replyTopic, b.replyTopic);
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.priority, b.priority);
    EXPECT_EQ(a.hasDeliveryMode, b.hasDeliveryMode);
    EXPECT_EQ(a.deliveryMode, b.deliveryMode);
    EXPECT_EQ(a.hasSessionId, b.hasSessionId);
    EXPECT_EQ(a.sessionId, b.sessionId);
    EXPECT_EQ(a.messageId, b.messageId);
    EXPECT_EQ(a.hasPayload, b.hasPayload);
    EXPECT_EQ(a.hasPayloadXml, b.hasPayloadXml);
    EXPECT_EQ(a.payloadXml, b.payloadXml);
}

TEST(MessageEnvelopeTest, EveryFieldTravelsUnchanged)
{
    RoutedMessage minimal;
    minimal.topic = "t";
    // A payload that is present without XML: hasPayload stays true while hasPayloadXml is false,
    // which must not decode as no payload at all.
    RoutedMessage emptyPayload = fullMessage();
    emptyPayload.hasPayloadXml = false;
    emptyPayload.payloadXml.clear();
    for (const RoutedMessage& original : {fullMessage(), minimal, emptyPayload}) {
        const std::string body = encodeEnvelope(original);
        RoutedMessage decoded;
        ASSERT_TRUE(decodeEnvelope(body.data(), body.size(), decoded));
        expectSame(original, decoded);
    }
}

TEST(MessageEnvelopeTest, ThePublishersNumberTravelsAndABodyWithoutOneStaysReadable)
{
    // 255 and 256 straddle a byte boundary, the next has eight different bytes so that a mixed-up
    // byte order shows, and the last is the largest 64-bit value.
    const std::uint64_t numbers[] = {1, 2, 255, 256, 0x0102030405060708ull, ~std::uint64_t(0)};
    for (std::uint64_t number : numbers) {
        std::string body = encodeSequencedEnvelope(fullMessage());
        // The number is written into a finished body, so the same message can be encoded first and
        // numbered afterwards.
        setEnvelopeSequence(body, number);
        RoutedMessage decoded;
        std::uint64_t sequence = 0;
        ASSERT_TRUE(decodeEnvelope(body.data(), body.size(), decoded, sequence)) << number;
        EXPECT_EQ(number, sequence);
        expectSame(fullMessage(), decoded);
        // Every cut of the number is refused.
        for (std::size_t cut = 1; cut <= 8; ++cut)
            EXPECT_FALSE(decodeEnvelope(body.data(), body.size() - cut, decoded, sequence)) << cut;
    }
    // A body as written before messages were numbered: read, not numbered.
    const std::string plain = encodeEnvelope(fullMessage());
    RoutedMessage decoded;
    // Starts at 99 so that the check for 0 proves the decoder wrote it; a value left untouched
    // would fail.
    std::uint64_t sequence = 99;
    ASSERT_TRUE(decodeEnvelope(plain.data(), plain.size(), decoded, sequence));
    EXPECT_EQ(0u, sequence);
    expectSame(fullMessage(), decoded);
    // A number 0 says nothing and is refused.
    std::string zero = encodeSequencedEnvelope(fullMessage());
    // encodeSequencedEnvelope() leaves the number at 0 until setEnvelopeSequence() fills it in, so
    // a body sent without that step is refused and not read as unnumbered.
    EXPECT_FALSE(decodeEnvelope(zero.data(), zero.size(), decoded, sequence));
}

TEST(MessageEnvelopeTest, LargePayloadTravelsUnchanged)
{
    RoutedMessage original = fullMessage();
    // 1 << 20 letters and 13 bytes of tags make 1048589 bytes, well past what a 16-bit length
    // could hold.
    original.payloadXml = "<blob>" + std::string(1 << 20, 'z') + "</blob>";
    const std::string body = encodeEnvelope(original);
    RoutedMessage decoded;
    ASSERT_TRUE(decodeEnvelope(body.data(), body.size(), decoded));
    EXPECT_EQ(original.payloadXml, decoded.payloadXml);
}

TEST(MessageEnvelopeTest, EveryCutOfAValidBodyIsRefused)
{
    const std::string body = encodeEnvelope(fullMessage());
    // Runs from the empty body to one byte short of the whole, so a cut falls within every field
    // and on each border between fields.
    for (std::size_t length = 0; length < body.size(); ++length) {
        RoutedMessage decoded;
        EXPECT_FALSE(decodeEnvelope(body.data(), length, decoded)) << "cut at " << length;
    }
}

TEST(MessageEnvelopeTest, ForeignOrDamagedBodiesAreRefused)
{
    // The edited bodies below each start from this valid one, so a refusal can be traced to the
    // single change made.
    const std::string good = encodeEnvelope(fullMessage());
    std::string wrongMark = good;
    wrongMark[0] = 'X';
    std::string unknownFlag = good;
    // The flags are the byte at index 4, after the four-byte mark; 0x40 is a bit the decoder has
    // no meaning for.
    unknownFlag[4] = static_cast<char>(unknownFlag[4] | 0x40);
    std::string xmlWithoutPayload = good;
    // Clears the payload bit (4) and keeps the XML bit (8): XML is claimed for a payload said to
    // be absent.
    xmlWithoutPayload[4] = static_cast<char>((xmlWithoutPayload[4] & ~4) | 8);
    // A field whose flag says it is absent, yet bytes follow for it.
    std::string sessionIdWithoutFlag = good;
    sessionIdWithoutFlag[4] = static_cast<char>(sessionIdWithoutFlag[4] & ~2);
    std::string payloadWithoutFlag = good;
    payloadWithoutFlag[4] = static_cast<char>(payloadWithoutFlag[4] & ~8);
    // All announced fields are intact here; the decoder has to notice that one byte is left over.
    std::string trailing = good + "x";
    std::string hugeLength = good;
    hugeLength[13] = static_cast<char>(0x7f);   // the topic's length, first byte
    RoutedMessage control = fullMessage();
    // The encoder writes this without complaint, so the refusal is the decoder's. Control
    // characters are not barred everywhere: the XML of fullMessage() has a newline and a tab and
    // is accepted.
    control.type = std::string("a\x01z");
    std::string controlCharacter = encodeEnvelope(control);
    RoutedMessage nul = fullMessage();
    // The explicit length 3 keeps the NUL and the "b"; built from the literal alone, the string
    // would end after "a".
    nul.topic = std::string("a\0b", 3);
    std::string nulInTopic = encodeEnvelope(nul);

    for (const std::string& body : {std::string(), std::string("RGF1"), wrongMark, unknownFlag, xmlWithoutPayload,
                                    sessionIdWithoutFlag, payloadWithoutFlag, trailing, hugeLength,
                                    controlCharacter, nulInTopic}) {
        RoutedMessage decoded;
        EXPECT_FALSE(decodeEnvelope(body.data(), body.size(), decoded)) << body.size() << " bytes";
    }
}

}  // namespace
}  // namespace federation
}  // namespace relaygate
