// What the call functions put on the wire: HTTP head, envelope and the
// request element of each operation.

#include "CallFixture.h"
#include "ContractNamespaces.h"

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace {

using relaygate::testing::CallFixture;
using relaygate::testing::CannedReply;
using relaygate::testing::Operation;
using relaygate::testing::RecordedRequest;

const std::string kServiceUri = RELAYGATE_SERVICE_NAMESPACE;

// The xmlns declarations of the Envelope start tag, in document order.
std::vector<std::pair<std::string, std::string>> envelopeDeclarations(const std::string& body)
{
    std::vector<std::pair<std::string, std::string>> found;
    const auto start = body.find("<SOAP-ENV:Envelope");
    if (start == std::string::npos)
        return found;
    // Cuts out the start tag without its closing bracket, so declarations on elements further in
    // are not counted.
    const std::string tag = body.substr(start, body.find('>', start) - start);
    // The leading space and the colon keep the search to prefixed declarations; a default xmlns is
    // not collected. Starting again at one past the last hit keeps the loop moving.
    for (std::size_t at = tag.find(" xmlns:"); at != std::string::npos; at = tag.find(" xmlns:", at + 1)) {
        const auto equals = tag.find("=\"", at);
        // When no equals sign was found, the sum wraps round to 1 and close means nothing, so the
        // next line tests both before either is used.
        const auto close = tag.find('"', equals + 2);
        if (equals == std::string::npos || close == std::string::npos)
            break;
        // The 7 is the length of the search text. With a hit at 0 for the prefix xsi, equals is
        // 10, so the prefix is the 3 characters from 7 and the URI starts at 12, after the equals
        // sign and the quote.
        found.emplace_back(tag.substr(at + 7, equals - at - 7), tag.substr(equals + 2, close - equals - 2));
    }
    return found;
}

// The vectors are compared element by element, so the order counts as well as the content: ns3 has
// to come before ns1.
const std::vector<std::pair<std::string, std::string>> kTableDeclarations = {
    {"SOAP-ENV", "http://schemas.xmlsoap.org/soap/envelope/"},
    {"SOAP-ENC", "http://schemas.xmlsoap.org/soap/encoding/"},
    {"xsi", "http://www.w3.org/2001/XMLSchema-instance"},
    {"xsd", "http://www.w3.org/2001/XMLSchema"},
    {"ns3", RELAYGATE_TYPES_NAMESPACE},
    {"ns1", RELAYGATE_SERVICE_NAMESPACE},
};

// Removes the white space between elements (indentation).
std::string withoutIndentation(const std::string& xml)
{
    // Copies up to and including each closing bracket, then drops the white space after it if
    // another tag follows. White space in front of text is kept because it belongs to the content,
    // but an element that holds nothing except blanks loses them.
    std::string out;
    std::size_t pos = 0;
    while (pos < xml.size()) {
        const auto close = xml.find('>', pos);
        // Text after the last tag is copied unchanged, which also ends the loop.
        if (close == std::string::npos) {
            out += xml.substr(pos);
            break;
        }
        out += xml.substr(pos, close + 1 - pos);
        pos = close + 1;
        const auto next = xml.find_first_not_of(" \t\r\n", pos);
        if (next != std::string::npos && xml[next] == '<')
            pos = next;
    }
    return out;
}

// The request element with everything between its tags, without the
// indentation, so content checks do not depend on it.
std::string compactElement(const std::string& body, const std::string& name)
{
    // The opening is searched without its closing bracket, so attributes may follow the name. If
    // it is missing, start is npos and the search for the end tag finds nothing either, so one
    // test afterwards covers both.
    const auto start = body.find("<" + name);
    const std::string closing = "</" + name + ">";
    const auto end = body.find(closing, start);
    // No case expects an empty element, so a request without the element fails the comparison.
    if (start == std::string::npos || end == std::string::npos)
        return std::string();
    return withoutIndentation(body.substr(start, end + closing.size() - start));
}

struct WireCase {
    Operation operation;
    // Held without the quotes that surround it in the HTTP header. GetAuthChallenge, BeginSession
    // and UnsubscribeTopic use the urn form, the other four the service namespace followed by a
    // slash and the name.
    const char* action;
};

void PrintTo(const WireCase& c, std::ostream* out)
{
    *out << c.operation;
}

class RequestOnTheWire : public CallFixture, public ::testing::WithParamInterface<WireCase> {};

TEST_P(RequestOnTheWire, CarriesTheActionEnvelopeAndLengthOfTheContract)
{
    const WireCase& c = GetParam();
    // The status is ignored: no reply was queued, and only what was sent is of interest.
    call(c.operation);
    // Ends the test if nothing arrives in time; going on would make at(0) throw on an empty list.
    ASSERT_TRUE(peer.waitForRequests(1, std::chrono::seconds(10)));
    const RecordedRequest request = peer.requests().at(0);

    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/Relaygate");
    EXPECT_EQ(request.soapAction, c.action);
    EXPECT_EQ(request.operation(), relaygate::testing::operationName(c.operation));
    // The length is in bytes of the body, and the next line rules out chunked transfer, which
    // would take the place of a length.
    EXPECT_EQ(request.headers.at("content-length"), std::to_string(request.body.size()));
    EXPECT_EQ(request.headers.count("transfer-encoding"), 0u);
    EXPECT_EQ(envelopeDeclarations(request.body), kTableDeclarations);
    EXPECT_NE(request.body.find("<ns1:Request>"), std::string::npos) << request.body;
    // This and the next three checks rule out the marks of SOAP-encoded messages: type attributes,
    // ids with references to them, and an encoding style.
    EXPECT_EQ(request.body.find("xsi:type"), std::string::npos) << request.body;
    EXPECT_EQ(request.body.find(" id=\""), std::string::npos) << request.body;
    EXPECT_EQ(request.body.find("href="), std::string::npos) << request.body;
    EXPECT_EQ(request.body.find("encodingStyle"), std::string::npos) << request.body;
    EXPECT_EQ(request.body.find("SOAP-ENV:Header"), std::string::npos) << request.body;
    // Written indented: the request element starts a line of its own.
    const auto element = request.body.find("<ns1:" + request.operation());
    ASSERT_NE(element, std::string::npos);
    // Steps back from the element over blanks and tabs; the first other character has to be the
    // line end.
    const auto lineStart = request.body.find_last_not_of(" \t", element - 1);
    EXPECT_EQ(request.body[lineStart], '\n') << request.body;
}

INSTANTIATE_TEST_SUITE_P(
    Operations, RequestOnTheWire,
    ::testing::Values(WireCase{Operation::GetAuthChallenge, "urn:#GetAuthChallenge"},
                      WireCase{Operation::BeginSession, "urn:#BeginSession"},
                      WireCase{Operation::EndSession, RELAYGATE_SERVICE_NAMESPACE "/EndSession"},
                      WireCase{Operation::SendMessage, RELAYGATE_SERVICE_NAMESPACE "/SendMessage"},
                      WireCase{Operation::GetMessage, RELAYGATE_SERVICE_NAMESPACE "/GetMessage"},
                      WireCase{Operation::SubscribeTopic, RELAYGATE_SERVICE_NAMESPACE "/SubscribeTopic"},
                      WireCase{Operation::UnsubscribeTopic, "urn:#UnsubscribeTopic"}),
    [](const ::testing::TestParamInfo<WireCase>& info) {
        return std::string(relaygate::testing::operationName(info.param.operation));
    });

// The SendMessage body of the cases' message, up to and after its payload.
const std::string kSendMessageBefore = "\t\t<ns1:SendMessage>\n\t\t\t<ns1:Request>\n"
                                       "\t\t\t\t<ns3:Token>token-1</ns3:Token>\n"
                                       "\t\t\t\t<ns3:Topic>weather</ns3:Topic>\n"
                                       "\t\t\t\t<ns3:ReplyTopic>weather.reply</ns3:ReplyTopic>\n"
                                       "\t\t\t\t<ns3:Type>forecast</ns3:Type>\n"
                                       "\t\t\t\t<ns3:Priority>4</ns3:Priority>\n"
                                       "\t\t\t\t<ns3:DeliveryMode>2</ns3:DeliveryMode>\n"
                                       "\t\t\t\t<ns3:SessionId>session-7</ns3:SessionId>\n"
                                       "\t\t\t\t<ns3:MessageId>message-9</ns3:MessageId>\n"
                                       "\t\t\t\t<ns3:Payload>";
// The Payload tags join the payload text without any white space, although the other elements are
// indented, so the payload is sent exactly as given.
const std::string kSendMessageAfter = "</ns3:Payload>\n\t\t\t</ns1:Request>\n\t\t</ns1:SendMessage>\n";

// The whole of two requests, byte for byte: head, envelope, indentation and
// the length that the head gives.
struct ExactCase {
    Operation operation;
    std::string action;
    // Only the operation element with its indentation. The test puts the envelope's opening and
    // closing around it.
    std::string body;
};

void PrintTo(const ExactCase& c, std::ostream* out)
{
    *out << c.operation;
}

const std::string kEnvelopeOpening =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\""
    " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\""
    " xmlns:ns3=\"" RELAYGATE_TYPES_NAMESPACE "\" xmlns:ns1=\"" RELAYGATE_SERVICE_NAMESPACE "\">\n"
    "\t<SOAP-ENV:Body>\n";
// The last line ends in CR LF while the lines before it end in a bare newline. Both bytes count
// towards the Content-Length.
const std::string kEnvelopeClosing = "\t</SOAP-ENV:Body>\n</SOAP-ENV:Envelope>\r\n";

class RequestBytes : public CallFixture, public ::testing::WithParamInterface<ExactCase> {};

TEST_P(RequestBytes, AreTheContractsToTheByte)
{
    const ExactCase& c = GetParam();
    call(c.operation);
    ASSERT_TRUE(peer.waitForRequests(1, std::chrono::seconds(10)));
    const RecordedRequest request = peer.requests().at(0);
    // Built before the head is compared, because the head carries its size.
    const std::string body = kEnvelopeOpening + c.body + kEnvelopeClosing;
    // Compared as one string, so the order, spelling and spacing of the header lines count too.
    // The port comes from the peer.
    EXPECT_EQ(request.head, "POST /Relaygate HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(peer.port()) +
                                "\r\nUser-Agent: gSOAP/2.8\r\nContent-Type: text/xml; charset=utf-8\r\n"
                                "Content-Length: " + std::to_string(body.size()) +
                                "\r\nConnection: keep-alive\r\nSOAPAction: \"" + c.action + "\"\r\n\r\n");
    EXPECT_EQ(request.body, body);
}

INSTANTIATE_TEST_SUITE_P(
    Operations, RequestBytes,
    ::testing::Values(
        ExactCase{Operation::SendMessage, RELAYGATE_SERVICE_NAMESPACE "/SendMessage",
                  kSendMessageBefore + "<p:Forecast xmlns:p=\"urn:payload\">rain &amp; wind</p:Forecast>" +
                      kSendMessageAfter},
        ExactCase{Operation::GetMessage, RELAYGATE_SERVICE_NAMESPACE "/GetMessage",
                  "\t\t<ns1:GetMessage>\n\t\t\t<ns1:Request>\n"
                  "\t\t\t\t<ns3:Token>token-1</ns3:Token>\n"
                  "\t\t\t</ns1:Request>\n\t\t</ns1:GetMessage>\n"}),
    [](const ::testing::TestParamInfo<ExactCase>& info) {
        return std::string(relaygate::testing::operationName(info.param.operation));
    });

// Large payloads leave in several sends, past the request buffer: the
// bytes are the same as for a small one, whatever the size.
TEST_F(CallFixture, LargeRequestsAreTheContractsToTheByte)
{
    const std::string& before = kSendMessageBefore;
    const std::string& after = kSendMessageAfter;
    // The peer keeps all requests of this test, so this is both the number already checked and the
    // index of the next one.
    std::size_t seen = 0;
    // The sizes lie around 16384 and 65536 and then go well past them. Each payload is 8 bytes
    // longer than the number here, because the end tag is added after the loop: 16000 gives 16008.
    for (const std::size_t size : {16000u, 16384u, 40000u, 65000u, 65536u, 70000u, 140000u, 300000u}) {
        SCOPED_TRACE(size);
        std::string text = "<p:Big xmlns:p=\"urn:payload\">";
        // The letters repeat every 26 bytes. No power of two is a multiple of 26, so blocks of
        // such a size sent twice or in the wrong order would not match the expected text.
        for (std::size_t i = 0; text.size() < size; ++i)
            text += static_cast<char>('a' + i % 26);
        text += "</p:Big>";
        // The request only borrows this buffer, so text must stay alive and unchanged until the
        // call returns. Each round has a new string and sets the pointer again.
        requests.payload.__any = &text[0];
        peer.enqueue(CannedReply::envelope("<ns1:SendMessageResponse/>"));
        call(Operation::SendMessage);
        ASSERT_TRUE(peer.waitForRequests(seen + 1, std::chrono::seconds(10)));
        const RecordedRequest request = peer.requests().at(seen++);
        const std::string body = kEnvelopeOpening + before + text + after + kEnvelopeClosing;
        // The line ends on both sides are part of the search, so a longer number that merely
        // begins with the same digits does not match.
        EXPECT_NE(request.head.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos);
        // Compared with == inside EXPECT_TRUE, so a failure reports the size and does not print up
        // to 300000 bytes twice.
        EXPECT_TRUE(request.body == body) << "the body of " << request.body.size() << " bytes differs";
        // The same context serves all rounds, so what one call left in it is released before the
        // next.
        relaygate::releaseCallMemory(soap);
    }
}

// What each request element holds, whatever the indentation.
struct ContentCase {
    const char* name;
    Operation operation;
    // Applied to the fixture's own requests before the call; null leaves them as the constructor
    // filled them.
    std::function<void(relaygate::testing::Requests&)> change;
    std::string element;
};

void PrintTo(const ContentCase& c, std::ostream* out)
{
    *out << c.name;
}

class RequestContent : public CallFixture, public ::testing::WithParamInterface<ContentCase> {};

TEST_P(RequestContent, IsWhatTheContractWrites)
{
    const ContentCase& c = GetParam();
    if (c.change)
        c.change(requests);
    call(c.operation);
    ASSERT_TRUE(peer.waitForRequests(1, std::chrono::seconds(10)));
    const std::string name = std::string("ns1:") + relaygate::testing::operationName(c.operation);
    // One call was made, so the last request is the one under test.
    EXPECT_EQ(compactElement(peer.requests().back().body, name), c.element);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestContent,
    ::testing::Values(
        ContentCase{"EmptyTextsAreEmptyElementsAndNullOptionalsAreLeftOut", Operation::SendMessage,
                    [](relaygate::testing::Requests& q) {
                        // Empties the texts, sets the optional pointers to null and Priority to 0.
                        // The assignment keeps the object's address, so the SendMessage wrapper
                        // still points at it.
                        q.message = ns3__LocalMessageType();
                        q.message.MessageId = "m";
                    },
                    "<ns1:SendMessage><ns1:Request><ns3:Token/><ns3:Topic/>"
                    "<ns3:ReplyTopic/><ns3:Type/><ns3:Priority>0</ns3:Priority>"
                    "<ns3:MessageId>m</ns3:MessageId></ns1:Request></ns1:SendMessage>"},
        ContentCase{"TextIsEscapedAndItsUtf8BytesPassThrough", Operation::SubscribeTopic,
                    [](relaygate::testing::Requests& q) { q.subscription.Topic = "Gr\xC3\xBC\xC3\x9F" "e <&>"; },
                    "<ns1:SubscribeTopic><ns1:Request><ns3:Token>token-1</ns3:Token>"
                    "<ns3:Topic>Gr\xC3\xBC\xC3\x9F" "e &lt;&amp;&gt;</ns3:Topic></ns1:Request></ns1:SubscribeTopic>"},
        ContentCase{"BeginSessionCarriesTokenAndAnswer", Operation::BeginSession, nullptr,
                    "<ns1:BeginSession><ns1:Request><ns3:Token>token-1</ns3:Token></ns1:Request>"
                    "<ns1:AuthResponse><ns3:ResponseMessage>secret-word</ns3:ResponseMessage></ns1:AuthResponse>"
                    "</ns1:BeginSession>"},
        // A null required child is written nil (every child is nillable,
        // and leaving it out would break its minOccurs of 1); a null
        // optional one is left out.
        ContentCase{"NullChildrenAreNilWhenRequiredAndLeftOutWhenOptional", Operation::BeginSession,
                    [](relaygate::testing::Requests& q) {
                        q.beginSession.Request = nullptr;
                        q.beginSession.AuthResponse = nullptr;
                    },
                    "<ns1:BeginSession><ns1:Request xsi:nil=\"true\"/></ns1:BeginSession>"},
        ContentCase{"ChallengeRequestCarriesTheProtocol", Operation::GetAuthChallenge,
                    [](relaygate::testing::Requests& q) { q.challenge.Protocol = 3; },
                    "<ns1:GetAuthChallenge><ns1:Request><ns3:Protocol>3</ns3:Protocol></ns1:Request>"
                    "</ns1:GetAuthChallenge>"},
        ContentCase{"UnsubscribeCarriesTokenAndTopic", Operation::UnsubscribeTopic, nullptr,
                    "<ns1:UnsubscribeTopic><ns1:Request><ns3:Token>token-1</ns3:Token><ns3:Topic>weather</ns3:Topic>"
                    "</ns1:Request></ns1:UnsubscribeTopic>"},
        ContentCase{"EndSessionCarriesTheToken", Operation::EndSession, nullptr,
                    "<ns1:EndSession><ns1:Request><ns3:Token>token-1</ns3:Token></ns1:Request></ns1:EndSession>"}),
    [](const ::testing::TestParamInfo<ContentCase>& info) { return info.param.name; });

// A reply in SOAP 1.2 or with other schema namespaces must not change what
// the next request declares.
TEST_F(CallFixture, RequestsStaySoap11AfterRepliesInOtherNamespaces)
{
    CannedReply soap12;
    soap12.body = "<env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\""
                  " xmlns:ns1=\"" RELAYGATE_SERVICE_NAMESPACE "\" xmlns:ns3=\"" RELAYGATE_TYPES_NAMESPACE "\""
                  " xmlns:xsi=\"http://www.w3.org/1999/XMLSchema-instance\">"
                  "<env:Body><ns1:GetMessageResponse><ns1:Response xsi:nil=\"true\"/></ns1:GetMessageResponse>"
                  "</env:Body></env:Envelope>";
    peer.enqueue(soap12);
    // The reply has to be read successfully first, so that the context has really met the other
    // namespaces before the second request is written.
    ASSERT_EQ(call(Operation::GetMessage), SOAP_OK);
    call(Operation::GetMessage);
    ASSERT_TRUE(peer.waitForRequests(2, std::chrono::seconds(10)));
    EXPECT_EQ(envelopeDeclarations(peer.requests().at(1).body), kTableDeclarations);
}

// A header record that a reply left in the context is written back empty
// until the call memory is released.
TEST_F(CallFixture, HeaderLeftByAReplyIsWrittenEmptyUntilReleased)
{
    CannedReply withHeader = CannedReply::envelope("<ns1:GetMessageResponse/>");
    const std::string body = "<SOAP-ENV:Body>";
    // Puts the header in front of the Body start tag by replacing that tag with the header
    // followed by the tag itself.
    withHeader.body.replace(withHeader.body.find(body), body.size(),
                            "<SOAP-ENV:Header><h:Trace xmlns:h=\"urn:h\">1</h:Trace></SOAP-ENV:Header>" + body);
    peer.enqueue(withHeader);
    ASSERT_EQ(call(Operation::GetMessage), SOAP_OK);
    // Sent without releasing anything, so the header record of the first reply is still in the
    // context. The third call follows the release and has to be clean of it.
    call(Operation::GetMessage);
    relaygate::releaseCallMemory(soap);
    call(Operation::GetMessage);
    ASSERT_TRUE(peer.waitForRequests(3, std::chrono::seconds(10)));
    const auto sent = peer.requests();
    EXPECT_EQ(sent.at(0).body.find("SOAP-ENV:Header"), std::string::npos);
    const std::string second = withoutIndentation(sent.at(1).body);
    // Either way of writing an empty element is accepted. Indentation was removed first, since a
    // line break between the two tags would hide the longer form.
    EXPECT_TRUE(second.find("<SOAP-ENV:Header></SOAP-ENV:Header>") != std::string::npos ||
                second.find("<SOAP-ENV:Header/>") != std::string::npos)
        << sent.at(1).body;
    // Only the empty Header is repeated; the entry that the service sent is not echoed back to it.
    EXPECT_EQ(second.find("Trace"), std::string::npos) << sent.at(1).body;
    EXPECT_EQ(sent.at(2).body.find("SOAP-ENV:Header"), std::string::npos) << sent.at(2).body;
}

TEST_F(CallFixture, NullRequestIsRefusedWithoutSending)
{
    // Called directly because invoke passes the address of a request in each of its calls and so
    // cannot send null. The connection count of 0 shows that the refusal comes before any
    // connection is opened.
    EXPECT_EQ(soap_call___ns1__SendMessage(soap, peer.endpoint().c_str(), nullptr, &responses.sendMessage), SOAP_ERR);
    EXPECT_EQ(peer.connectionCount(), 0u);
}

}  // namespace
