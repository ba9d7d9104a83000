// A reply begins without gSOAP's table walks when the tables are known to be
// empty, and through soap_begin_recv otherwise.  Each case is read both
// ways by the same call procedure and must give the same status, the same
// HTTP status and fault text, the same members, and leave the connection
// where the next call finds it.

#include "CallFixture.h"
#include "ChunkedMessage.h"
#include "protocol/CallTransport.h"
#include "protocol/ReplyBegin.h"

#include <gtest/gtest.h>

#include <string>

namespace relaygate {
namespace testing {

namespace {

// Names every member that describe() prints, each with a value of its own, so a member lost or
// swapped in one of the two readings changes the compared text. It also serves as the plain second
// reply that shows where the first one left the connection.
const std::string kMessage =
    "<ns1:GetMessageResponse><ns1:Response><ns3:Token>their-token</ns3:Token><ns3:Topic>weather</ns3:Topic>"
    "<ns3:ReplyTopic>back</ns3:ReplyTopic><ns3:Type>forecast</ns3:Type><ns3:Priority>3</ns3:Priority>"
    "<ns3:MessageId>m-1</ns3:MessageId><ns3:Payload><a>text</a></ns3:Payload></ns1:Response>"
    "</ns1:GetMessageResponse>";

// Takes only the body of the canned envelope. The cases build their own heads around it, since the
// peer is given raw bytes here rather than a finished reply.
std::string envelopeOf(const std::string& content)
{
    return CannedReply::envelope(content).body;
}

// Strings at namespace scope are initialized in the order they are written, so kMessage has to
// stay above this line and kBody above kMimeBody. Moved the other way round, one would be built
// from a string that does not exist yet.
const std::string kBody = envelopeOf(kMessage);
const std::string kFaultBody = CannedReply::fault("SOAP-ENV:Server", "no such session").body;

// Expects a head whose lines each end in CRLF and which has no blank line yet. The length goes in
// as the last header and the blank line follows it: the body "gone" gives "Content-Length: 4", an
// empty line, then the four bytes.
std::string withLength(const std::string& head, const std::string& body)
{
    return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// Ends after a header line and not after the blank line, so cases can append headers of their own.
// The status line with its CRLF is the first 17 bytes, which DimeContentType cuts off with
// substr(0, 17) to put another content type behind it.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: text/xml; charset=utf-8\r\n";
// The boundary and start values must agree with the bodies below: parts are divided by "--b1", and
// the root part carries the Content-ID <root>.
const std::string kMultipart =
    "HTTP/1.1 200 OK\r\nContent-Type: multipart/related; boundary=\"b1\"; type=\"text/xml\"; start=\"<root>\"\r\n";
// The second part is an attachment that nothing in the envelope refers to, whereas kMimeHrefBody
// has a root that points at it. The two together cover attachments with and without a reference.
const std::string kMimeBody = "--b1\r\nContent-Type: text/xml\r\nContent-ID: <root>\r\n\r\n" + kBody +
                              "\r\n--b1\r\nContent-Type: text/plain\r\nContent-ID: <att>\r\n\r\nattached\r\n--b1--\r\n";
// The href "cid:att" names the Content-ID <att> of the second part in kMimeHrefBody, so the two
// spellings have to change together.
const std::string kHrefBody =
    envelopeOf("<ns1:GetMessageResponse><ns1:Response href=\"cid:att\"><ns3:Token>t</ns3:Token>"
               "<ns3:Topic>p</ns3:Topic><ns3:ReplyTopic/><ns3:Type>y</ns3:Type><ns3:Priority>0</ns3:Priority>"
               "<ns3:MessageId>m</ns3:MessageId></ns1:Response></ns1:GetMessageResponse>");
const std::string kMimeHrefBody = "--b1\r\nContent-Type: text/xml\r\nContent-ID: <root>\r\n\r\n" + kHrefBody +
                                  "\r\n--b1\r\nContent-Type: text/plain\r\nContent-ID: <att>\r\n\r\nattached\r\n--b1--\r\n";

// Gives every declaration a prefix and a URI of its own, so none repeats another. Each starts with
// a blank and can follow an element name directly: a count of 2 gives xmlns:p0 for urn:p0 and
// xmlns:p1 for urn:p1, and 0 gives an empty string.
std::string manyDeclarations(int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += " xmlns:p" + std::to_string(i) + "=\"urn:p" + std::to_string(i) + "\"";
    return out;
}

// One reply exactly as it goes over the wire. The name becomes part of the test's name, so it has
// to be unique in the suite and made of letters, digits or underscores.
struct BeginCase {
    const char* name;
    std::string raw;
    // Set where the reading may run on to the end of the connection, as with a body that has no
    // length, or where the connection is not to be used again. It also limits read() to a single
    // round.
    bool closeAfter = false;
};

// GoogleTest finds this by its argument type and prints the short name in place of the object's
// raw bytes.
void PrintTo(const BeginCase& c, std::ostream* out)
{
    *out << c.name;
}

// Flattens a message into one line that can be compared as text. An empty message with priority 0
// and no payload gives "||||0||no payload", which stays distinct from "no message" for a null
// pointer.
std::string describe(const ns3__LocalMessageType* m)
{
    if (m == nullptr)
        return "no message";
    std::string out = m->Token + "|" + m->Topic + "|" + m->ReplyTopic + "|" + m->Type + "|" +
                      std::to_string(m->Priority) + "|" + m->MessageId + "|";
    // Three states are kept apart: no payload object, an object whose text pointer is null, and
    // text that may be empty. A null pointer must not reach the std::string constructor.
    if (m->Payload == nullptr)
        out += "no payload";
    else
        out += m->Payload->__any == nullptr ? std::string("null") : std::string(m->Payload->__any);
    return out;
}

// soap_faultstring returns the address of the fault's text pointer, so both the address and the
// pointer behind it are checked. The "-" stands for either being null and keeps the compared line
// complete.
std::string faultText(struct soap* soap)
{
    const char** text = soap_faultstring(soap);
    return text != nullptr && *text != nullptr ? *text : "-";
}

// Runs one parameter through the fixture's peer and soap context. read() turns whatever a call
// leaves behind into text, and the test compares the text of the two ways of beginning.
class ReplyBegin : public CallFixture, public ::testing::WithParamInterface<BeginCase> {
protected:
    // Returns one line per round with the call's status, the HTTP state, the fault, the problem
    // and the message. The choice of beginning holds for both rounds, so the second reply is begun
    // in the same way as the first.
    std::string read(bool quick)
    {
        setQuickReplyBegin(soap, quick);
        // Each reading on a connection of its own: one that the peer closed
        // may or may not look closed yet.
        soap->keep_alive = 0;
        // gSOAP leaves a kept-alive socket open in soap_closesock, which is why keep_alive is
        // cleared just before. The next call then has to connect anew.
        soap_closesock(soap);
        CannedReply reply;
        reply.raw = GetParam().raw;
        reply.closeAfter = GetParam().closeAfter;
        peer.enqueue(reply);
        // After a reply that closes the connection, whether the next call
        // finds it closed is a race of the peer's, not the reading's.
        const int rounds = reply.closeAfter ? 1 : 2;
        // This well-formed reply waits behind the case's own. Had the first reading taken too few
        // or too many bytes, the second call would begin at the wrong place and its line would
        // differ.
        if (rounds == 2)
            peer.enqueue(CannedReply::envelope(kMessage));

        std::string out;
        for (int round = 0; round < rounds; ++round) {
            // What a reply without a head leaves as the last one left it.
            soap->msgbuf[0] = '\0';
            soap->http_content = nullptr;
            soap->length = 0;
            // The status is recorded and not asserted, because many cases are meant to fail. What
            // counts is that both ways fail alike.
            const int status = call(Operation::GetMessage);
            // keep_alive is reduced to 0 or 1, so only whether the connection stays open is
            // compared and not the value gSOAP holds there.
            out += std::to_string(status) + " http " + std::to_string(soap->status) + " length " +
                   std::to_string(soap->length) + " content " + (soap->http_content ? soap->http_content : "-") +
                   " line " + soap->msgbuf + " keep " +
                   std::to_string(soap->keep_alive != 0) + " fault " + faultText(soap) + " problem " + callProblem(soap) + " " +
                   describe(responses.getMessage.Response) + "\n";
            // Comes after the line is complete: the fault text and the message are read through
            // pointers, while out holds copies of their characters.
            releaseCallMemory(soap);
        }
        return out;
    }
};

// Judges only whether the two readings agree, not whether either is the right answer. A new case
// therefore needs no expected result, but one that fails in both ways for an unintended reason
// still passes.
TEST_P(ReplyBegin, BeginsTheSameWithoutTheWalksAsThroughGsoap)
{
    const std::string slow = read(false);
    const std::string quick = read(true);
    EXPECT_EQ(slow, quick);
}

// Each case is the raw reply and, where needed, true for closing afterwards. Cases without that
// flag get a second call on the same connection, so they also test that the first reply was
// consumed exactly. The chunk sizes matter: 90 splits the envelope over several chunks, 100000
// holds it in one, and 3 cuts "busy now" into "bus", "y n" and "ow".
INSTANTIATE_TEST_SUITE_P(
    Heads, ReplyBegin,
    ::testing::Values(
        BeginCase{"ContentLength", withLength(kOk, kBody)},
        BeginCase{"Chunked", chunkedMessage(kOk, kBody, 90)},
        BeginCase{"ChunkedInOneChunk", chunkedMessage(kOk, kBody, 100000)},
        BeginCase{"NoLength", kOk + "\r\n" + kBody, true},
        BeginCase{"ConnectionClose", withLength(kOk + "Connection: close\r\n", kBody), true},
        BeginCase{"Http10", withLength("HTTP/1.0 200 OK\r\nContent-Type: text/xml\r\n", kBody), true},
        BeginCase{"ContinueThenOk", "HTTP/1.1 100 Continue\r\n\r\n" + withLength(kOk, kBody)},
        BeginCase{"FaultWith500",
                  withLength("HTTP/1.1 500 Internal Server Error\r\nContent-Type: text/xml\r\n", kFaultBody)},
        BeginCase{"FaultWith200", withLength(kOk, kFaultBody)},
        BeginCase{"BadRequestWithEnvelope", withLength("HTTP/1.1 400 Bad Request\r\nContent-Type: text/xml\r\n", kBody)},
        BeginCase{"NotFoundWithText", withLength("HTTP/1.1 404 Not Found\r\nContent-Type: text/plain\r\n", "gone")},
        BeginCase{"RedirectWithoutBody", "HTTP/1.1 307 Temporary Redirect\r\nLocation: http://x/\r\nContent-Length: 0\r\n\r\n"},
        BeginCase{"ServiceUnavailableChunked",
                  chunkedMessage("HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain\r\n", "busy now", 3)},
        BeginCase{"EmptyOk", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"},
        BeginCase{"StatusBeyondHttp", withLength("HTTP/1.1 2001 Odd\r\nContent-Type: text/xml\r\n", kBody)},
        BeginCase{"StatusNotANumber", withLength("HTTP/1.1 abc\r\nContent-Type: text/xml\r\n", kBody)},
        BeginCase{"HeadOnlyThenClose", kOk, true},
        BeginCase{"Nothing", "", true},
        BeginCase{"BlanksBeforeTheHead", "\r\n \t" + withLength(kOk, kBody)},
        BeginCase{"BodyWithoutHead", kBody},
        BeginCase{"ByteOrderMarkWithoutHead", "\xEF\xBB\xBF" + kBody},
        BeginCase{"HalfAByteOrderMark", "\xEF\xBB" + kBody},
        BeginCase{"Utf16Mark", std::string("\xFE\xFF<x/>")},
        BeginCase{"GzipEncoding", withLength(kOk + "Content-Encoding: gzip\r\n", kBody)},
        BeginCase{"DeflateEncoding", withLength(kOk + "Content-Encoding: deflate\r\n", kBody)},
        BeginCase{"MultipartReply", withLength(kMultipart, kMimeBody)},
        BeginCase{"MultipartWithHref", withLength(kMultipart, kMimeHrefBody)},
        BeginCase{"MultipartWithoutHead", kMimeBody, true},
        BeginCase{"DimeContentType", withLength(kOk.substr(0, 17) + "Content-Type: application/dime\r\n", "\x0c\x20xx"),
                  true},
        BeginCase{"DimeWithoutHead", std::string("\x0c\x20\x00\x00", 4) + "rest", true},
        BeginCase{"HeaderLineTooLong", withLength(kOk + "X-Long: " + std::string(70000, 'l') + "\r\n", kBody), true},
        BeginCase{"StatusLineOnly", "HTTP/1.1 200 OK", true},
        // The service's own head, and heads near it that gSOAP reads alike
        // or otherwise.
        BeginCase{"ServiceHead", withLength("HTTP/1.1 200 OK\r\nServer: gSOAP/2.8\r\nX-Frame-Options: SAMEORIGIN\r\n"
                                            "Content-Type: text/xml; charset=utf-8\r\n", kBody)},
        BeginCase{"ServiceHeadClosing",
                  withLength("HTTP/1.1 200 OK\r\nServer: gSOAP/2.8\r\nContent-Type: text/xml; charset=utf-8\r\n"
                             "Connection: close\r\n", kBody), true},
        BeginCase{"ServiceHeadOfSoap12", withLength("HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml; charset=utf-8\r\n", kBody)},
        BeginCase{"ActionInTheContentType",
                  withLength("HTTP/1.1 200 OK\r\nContent-Type: application/soap+xml; charset=utf-8; action=\"x\"\r\n", kBody)},
        BeginCase{"NamesInOtherCase", withLength("HTTP/1.1 200 OK\r\ncontent-type: text/xml\r\nCONNECTION: Close\r\n", kBody), true},
        BeginCase{"TwoLengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: " + std::to_string(kBody.size()) + "\r\n\r\n" + kBody},
        BeginCase{"LengthZeroThenBody", "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n" + kBody, true},
        BeginCase{"LengthNotANumber", "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n" + kBody, true},
        BeginCase{"ChunkedAndLength", chunkedMessage(kOk + "Content-Length: 3\r\n", kBody, 64)},
        BeginCase{"ContinuedHeader", withLength("HTTP/1.1 200 OK\r\nServer: a\r\n b\r\nContent-Type: text/xml\r\n", kBody)},
        BeginCase{"ValueWithoutBlank", withLength("HTTP/1.1 200 OK\r\nContent-Type:text/xml\r\n", kBody)},
        BeginCase{"ValueInQuotes", withLength("HTTP/1.1 200 OK\r\nServer: \"x\"\r\n", kBody)},
        BeginCase{"BlankBeforeTheColon", withLength("HTTP/1.1 200 OK\r\nServer : x\r\n", kBody)},
        BeginCase{"LineWithoutColon", withLength("HTTP/1.1 200 OK\r\nnonsense\r\n", kBody)},
        BeginCase{"BareLineFeeds", "HTTP/1.1 200 OK\nContent-Length: " + std::to_string(kBody.size()) + "\n\n" + kBody},
        BeginCase{"CarriageReturnInsideALine", withLength("HTTP/1.1 200 OK\r\nServer: a\rb\r\n", kBody)},
        BeginCase{"StatusWithTwoBlanks", withLength("HTTP/1.1 200  OK\r\n", kBody)},
        BeginCase{"StatusWithoutReason", withLength("HTTP/1.1 200\r\n", kBody)},
        BeginCase{"Http11InLowerCase", withLength("http/1.1 200 OK\r\n", kBody)},
        BeginCase{"ServerErrorWithServiceHead",
                  withLength("HTTP/1.1 500 Internal Server Error\r\nServer: gSOAP/2.8\r\nContent-Type: text/xml; charset=utf-8\r\n", kFaultBody)},
        BeginCase{"ManyHeaders", withLength(kOk + [] {
                      std::string out;
                      // Repeats one header name with the values 0 to 19, so the head has many
                      // lines while each of them stays short.
                      for (int i = 0; i < 20; ++i)
                          out += "Date: " + std::to_string(i) + "\r\n";
                      return out;
                  }(), kBody)},
        BeginCase{"LongIgnoredHeader", withLength(kOk + "Server: " + std::string(5000, 's') + "\r\n", kBody)},
        // The checks of the reply's first bytes, which come with the head.
        BeginCase{"UndefinedReference", withLength(kOk, envelopeOf("<ns1:GetMessageResponse>&nbsp;</ns1:GetMessageResponse>"))},
        BeginCase{"UndefinedReferenceWithoutHead", envelopeOf("<x>&nbsp;</x>")},
        BeginCase{"TooManyNamespaces", withLength(kOk, envelopeOf("<x " + manyDeclarations(70) + "/>"))}),
    [](const ::testing::TestParamInfo<BeginCase>& info) { return info.param.name; });

// The walks are skipped only while the id table is known to be empty: a
// reply with attachments lets gSOAP take its references, and the reply
// after it takes the walks again.
TEST_F(CallFixture, TheIdTableIsKnownEmptyOnlyAfterPlainReplies)
{
    // Pairs a reply with the answer idTableKnownEmpty() must give once that reply has been read.
    struct Step {
        std::string raw;
        bool emptyAfter;
    };
    // The order matters, since each step starts from the state the one before it left. Both
    // multipart replies are followed by a plain one that must bring the answer back to true. The
    // second multipart body has no href, so the attachment alone is enough to make the answer
    // false, while a fault counts as a plain reply.
    const Step steps[] = {
        {withLength(kOk, kBody), true},
        {withLength(kMultipart, kMimeHrefBody), false},
        {withLength(kOk, kBody), true},
        {chunkedMessage(kOk, kBody, 50), true},
        {withLength(kMultipart, kMimeBody), false},
        {withLength(kOk, kFaultBody), true},
    };
    // A context that has read nothing yet starts as known empty, so the first step begins from
    // true.
    EXPECT_TRUE(idTableKnownEmpty(soap));
    for (const Step& step : steps) {
        CannedReply reply;
        reply.raw = step.raw;
        peer.enqueue(reply);
        // The status is left unread, because the fault step is expected to fail and only the state
        // of the table is of interest here.
        call(Operation::GetMessage);
        // Asked before releaseCallMemory(), so the answer is the one the call itself left behind.
        EXPECT_EQ(step.emptyAfter, idTableKnownEmpty(soap)) << step.raw.substr(0, 60);
        releaseCallMemory(soap);
    }
}

}  // namespace

}  // namespace testing
}  // namespace relaygate
