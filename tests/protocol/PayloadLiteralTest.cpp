// The payload's literal is read in bulk when it has the common shape and by
// gSOAP otherwise.  Each case is read both ways, by the same call procedure
// with the quick reading on and off, and must give the same status, the same
// members and the same literal, and leave the connection where the next
// call finds it.

#include "CallFixture.h"
#include "ChunkedMessage.h"
#include "protocol/PayloadLiteral.h"

#include <gtest/gtest.h>

#include <string>

namespace relaygate {
namespace testing {

namespace {

// Each case is read through the same GetMessage call with quick payload reading off and then on,
// and the two results are compared as text, so gSOAP's own reading is the reference and no
// expected value is written down. A case supplies the content of the Payload element; the helpers
// wrap it in a whole message and, where asked, in HTTP chunks. Replies are queued on the fixture's
// peer before the call that reads them, and a message is printed before its memory is released.
// One suite varies the markup and the bytes, the other the length of the text.
const std::string kChildren =
    "<ns3:Token>their-token</ns3:Token><ns3:Topic>weather</ns3:Topic><ns3:ReplyTopic>back</ns3:ReplyTopic>"
    "<ns3:Type>forecast</ns3:Type><ns3:Priority>3</ns3:Priority><ns3:MessageId>m-1</ns3:MessageId>";

// The content goes in as it stands, without escaping, so a case can leave an element open or add
// stray markup and the reader then meets the Payload end tag in an unexpected place. Zero bytes
// survive because the parts are joined as std::string.
std::string messageWithPayload(const std::string& payloadContent)
{
    return "<ns1:GetMessageResponse><ns1:Response>" + kChildren + "<ns3:Payload>" + payloadContent +
           "</ns3:Payload></ns1:Response></ns1:GetMessageResponse>";
}

// The result is a complete reply, head included, and belongs in CannedReply::raw. The head given
// here has no Content-Length.
std::string chunked(const std::string& body, std::size_t chunk)
{
    return chunkedMessage("HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n", body, chunk);
}

// What one reading leaves to compare. The members text also takes in the message of the follow-up
// call, so a difference there shows as well.
struct Outcome {
    int status = 0;
    std::string members;   // every member of the message, printed
    int nextStatus = 0;    // of a plain call on the same context after it
};

// Absent and empty members print differently: a missing DeliveryMode or SessionId gives a dash, an
// empty SessionId gives nothing between its bars. With the children above, neither optional member
// and the payload content "abc", the text is
// their-token|weather|back|forecast|3|m-1|-|-|literal[abc].
std::string describe(const ns3__LocalMessageType* m)
{
    if (m == nullptr)
        return "no message";
    std::string out = m->Token + "|" + m->Topic + "|" + m->ReplyTopic + "|" + m->Type + "|" +
                      std::to_string(m->Priority) + "|" + m->MessageId + "|";
    out += m->DeliveryMode != nullptr ? std::to_string(*m->DeliveryMode) : std::string("-");
    out += "|";
    out += m->SessionId != nullptr ? *m->SessionId : std::string("-");
    out += "|";
    // Three outcomes are kept apart here: no Payload element, a Payload whose literal is null, and
    // a literal, which may be empty and then prints as literal[].
    if (m->Payload == nullptr)
        out += "no payload";
    else if (m->Payload->__any == nullptr)
        out += "null literal";
    else
        out += std::string("literal[") + m->Payload->__any + "]";
    return out;
}

struct LiteralCase {
    const char* name;
    std::string payloadContent;
    bool chunkedReply = false;
};

void PrintTo(const LiteralCase& c, std::ostream* out)
{
    *out << c.name;
}

class PayloadLiteral : public CallFixture, public ::testing::WithParamInterface<LiteralCase> {
protected:
    Outcome read(bool quick)
    {
        // Set at the start of each reading because both readings share one context; it covers the
        // follow-up call too.
        setQuickPayloadReading(soap, quick);
        const LiteralCase& c = GetParam();
        CannedReply reply = CannedReply::envelope(messageWithPayload(c.payloadContent));
        if (c.chunkedReply) {
            // At 700 bytes a chunk, the 5000 characters of TextElementChunked contain at least
            // seven chunk boundaries, so the text cannot arrive as one piece. The chunks are made
            // before the body is cleared.
            reply.raw = chunked(reply.body, 700);
            reply.body.clear();
        }
        peer.enqueue(reply);
        // A small well-formed reply with a text of its own. If the first call leaves bytes unread
        // or takes too many, this one comes out with another status or other members.
        CannedReply plain = CannedReply::envelope(messageWithPayload("<p:x xmlns:p=\"urn:p\">after</p:x>"));
        peer.enqueue(plain);

        Outcome outcome;
        outcome.status = call(Operation::GetMessage);
        // Printed before the release below, since describe() follows pointers into the message.
        outcome.members = describe(responses.getMessage.Response);
        releaseCallMemory(soap);
        outcome.nextStatus = call(Operation::GetMessage);
        outcome.members += " / next: " + describe(responses.getMessage.Response);
        releaseCallMemory(soap);
        return outcome;
    }
};

TEST_P(PayloadLiteral, ReadsTheSameQuicklyAsThroughGsoap)
{
    // No status is expected for its own sake: a malformed case passes when both readings refuse it
    // alike, and fails when just one of them does.
    const Outcome slow = read(false);
    const Outcome quick = read(true);
    EXPECT_EQ(slow.status, quick.status);
    EXPECT_EQ(slow.members, quick.members);
    EXPECT_EQ(slow.nextStatus, quick.nextStatus);
}

std::string text(std::size_t size, char fill = 'x')
{
    return std::string(size, fill);
}

const std::string kStart = "<t:text xmlns:t=\"urn:ombrix:payload:text\">";
const std::string kEnd = "</t:text>";

// ZeroByteInTheText states its length, 10, because a string made from a bare literal would end at
// the zero byte: 3 bytes of start tag, 3 of text with the zero in the middle, 4 of end tag. The
// case names become test names, so they have to be unique and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Shapes, PayloadLiteral,
    ::testing::Values(
        LiteralCase{"TextElement", kStart + "hello" + kEnd},
        LiteralCase{"LargeTextElement", kStart + text(64 * 1024) + kEnd},
        LiteralCase{"TextElementOfEveryCharacter",
                    kStart + "a > b \"q\" 'r' &amp;&lt; \xC3\xA9 \t\n\r x \x01 ]]>" + kEnd},
        LiteralCase{"BlanksAround", "\n  " + kStart + "x" + kEnd + "  \n"},
        LiteralCase{"TextAfterTheElement", kStart + "x" + kEnd + "junk"},
        LiteralCase{"CommentAfterTheElement", kStart + "x" + kEnd + " <!--c-->"},
        LiteralCase{"EndTagOfAnotherName", kStart + "x</t:textx>"},
        LiteralCase{"EndTagWithBlanks", kStart + "x</t:text  >"},
        LiteralCase{"EmptyElement", "<t:text xmlns:t=\"urn:ombrix:payload:text\"/>"},
        LiteralCase{"EmptyContent", kStart + kEnd},
        LiteralCase{"AttributesWithQuotesAndMarkup", "<a b='x\"y' c=\"p>q\" d='&amp;&lt;'>t</a>"},
        LiteralCase{"AttributeNamesSeenBefore", "<a xmlns:ns3=\"urn:other\" b=\"1\">t</a>"},
        LiteralCase{"NestedElements", "<a>t<b>u</b>v</a>"},
        LiteralCase{"TwoElements", "<a>t</a><b>u</b>"},
        LiteralCase{"TextBeforeTheElement", "lead<a>t</a>"},
        LiteralCase{"CommentBeforeTheElement", "<!--c--><a>t</a>"},
        LiteralCase{"CDataInside", "<a><![CDATA[<x>]]></a>"},
        LiteralCase{"ZeroByteInTheText", std::string("<a>t\0u</a>", 10)},
        LiteralCase{"LargeTextThenANestedElement", "<a>" + text(40000) + "<b/></a>"},
        LiteralCase{"LargeTextThenAZeroByte", "<a>" + text(40000) + std::string("\0", 1) + "</a>"},
        LiteralCase{"LargeTextThenASecondElement", "<a>" + text(30000) + "</a><b/>"},
        LiteralCase{"LargeTextThenAnUndefinedReference", "<a>" + text(30000) + "&nbsp;</a>"},
        LiteralCase{"LargeTextCutOff", "<a>" + text(30000)},
        // gSOAP writes out again the UTF-8 it decodes: bytes that are not
        // UTF-8 in its shortest form do not come out as they went in.
        LiteralCase{"NotUtf8InTheText", "<a>x\xD0x</a>"},
        LiteralCase{"OverlongUtf8InTheText", "<a>x\xC0\xAFx</a>"},
        LiteralCase{"SurrogateInTheText", "<a>x\xED\xA0\x80x</a>"},
        LiteralCase{"NotUtf8AfterTheElement", "<a>x</a>\xFF"},
        LiteralCase{"NotUtf8InTheEndTag", "<a>x</a\xE9>"},
        LiteralCase{"NotUtf8InAnAttribute", "<a b=\"\xE9\">x</a>"},
        LiteralCase{"LargeTextThenNotUtf8", "<a>" + text(20000) + "\xF8" + text(100) + "</a>"},
        LiteralCase{"Utf8AcrossTheSlices", "<a>" + text(8190) + "\xE2\x82\xAC\xE2\x82\xAC" + text(9000) + "</a>"},
        LiteralCase{"ElementNameNotInAscii", "<\xff\xff>b/>"},
        LiteralCase{"ElementLeftOpen", "<a>b"},
        LiteralCase{"EndTagWithAttributes", "<a>b</a c='1'>"},
        // gSOAP's literal reader closes an element at "/>" in its text.
        LiteralCase{"EmptyTagCloseInTheText", "<a>/></a>"},
        LiteralCase{"EmptyTagCloseAfterTheElement", "<a>x</a>/>"},
        LiteralCase{"EmptyTagCloseAcrossTheSlices", "<a>" + text(8193) + "/>" + text(9000) + "</a>"},
        LiteralCase{"SlashInTheStartTag", "<a /a> junk"},
        LiteralCase{"AttributeWithoutValue", "<a b>x</a>"},
        LiteralCase{"AttributeWithBlanksAroundTheEquals", "<a b = '1'>x</a>"},
        LiteralCase{"AttributesWithoutBlankBetween", "<a b='1'c='2'>x</a>"},
        LiteralCase{"NoElement", "just text"},
        LiteralCase{"Nothing", ""},
        LiteralCase{"TextElementChunked", kStart + text(5000) + kEnd, true},
        LiteralCase{"ElementsChunked", "<a>t<b>u</b></a>", true}),
    [](const ::testing::TestParamInfo<LiteralCase>& info) { return info.param.name; });

// Long texts whose end falls at every place around the reader's slices, so
// that the end tag and what follows it straddle a refill.
class PayloadLiteralAtSliceEdges : public CallFixture, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(PayloadLiteralAtSliceEdges, ReadsTheSameQuicklyAsThroughGsoap)
{
    // Index 0 collects gSOAP's readings and index 1 the quick ones, one line of status and members
    // for each tail.
    std::string results[2];
    for (int quick = 0; quick < 2; ++quick) {
        setQuickPayloadReading(soap, quick == 1);
        // The tails follow one another on the same context, so bytes left over from one call would
        // disturb the next.
        for (const std::string& tail : {kEnd, std::string("</a><b/>"), std::string("<b>x</b></a>")}) {
            peer.enqueue(CannedReply::envelope(messageWithPayload("<a>" + text(GetParam()) + tail)));
            const int status = call(Operation::GetMessage);
            results[quick] += std::to_string(status) + ":" + describe(responses.getMessage.Response) + "\n";
            releaseCallMemory(soap);
        }
    }
    EXPECT_EQ(results[0], results[1]);
}

// The lengths count the text alone. The envelope and the other members come before it, so a text
// of 8000 ends more than 8000 bytes into the reply; closely spaced lengths are used instead of one
// computed edge.
INSTANTIATE_TEST_SUITE_P(Lengths, PayloadLiteralAtSliceEdges,
                         ::testing::Values(7900, 7990, 8000, 8010, 8050, 8100, 8150, 16200, 16300, 16350));

}  // namespace

}  // namespace testing
}  // namespace relaygate
