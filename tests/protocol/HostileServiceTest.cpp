// Replies that a real service does not give, each of which once held a call
// far past its limit, made the reader work quadratically or changed a
// string without a word: every call ends within its limit with the status
// chosen for it, and the next call on the same context works.

#include "CallFixture.h"
#include "ChunkedMessage.h"
#include "ContractNamespaces.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using relaygate::testing::CallFixture;
using relaygate::testing::CannedReply;
using relaygate::testing::chunkedMessage;
using relaygate::testing::Operation;

using Milliseconds = std::chrono::milliseconds;

// The limits of the cases about time.  A call may end later than its limit on
// a loaded machine under a sanitizer, but well before the slowest of those
// replies would end by itself (the trickled one takes over 40 s, the others
// never end): a limit of each read instead of the whole call fails.
const int kConnectLimitSeconds = 1;
const int kCallLimitSeconds = 1;
const Milliseconds kMargin(20000);
// The limits of every other case, and of the call after each: long, so that
// the limit under test (a length, a count) is reached first however busy the
// machine is.
const int kLongCallLimitSeconds = 300;

const char* const kEnvelopeStart =
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " xmlns:ns1=\"" RELAYGATE_SERVICE_NAMESPACE "\" xmlns:ns3=\"" RELAYGATE_TYPES_NAMESPACE "\"";

std::string many(int count, const std::function<std::string(int)>& piece)
{
    std::string text;
    for (int i = 0; i < count; ++i)
        text += piece(i);
    return text;
}

std::string envelope(const std::string& envelopeAttributes, const std::string& body)
{
    return std::string(kEnvelopeStart) + envelopeAttributes + "><SOAP-ENV:Body>" + body +
           "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

std::string messageWithToken(const std::string& tokenText)
{
    return envelope("", "<ns1:GetMessageResponse><ns1:Response><ns3:Token>" + tokenText +
                            "</ns3:Token><ns3:Topic>t</ns3:Topic><ns3:ReplyTopic/><ns3:Type/>"
                            "<ns3:Priority>1</ns3:Priority><ns3:MessageId>m</ns3:MessageId></ns1:Response>"
                            "</ns1:GetMessageResponse>");
}

CannedReply withBody(const std::string& body)
{
    CannedReply reply;
    reply.body = body;
    return reply;
}

CannedReply trickled()
{
    CannedReply reply = withBody(messageWithToken("slow"));
    reply.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(reply.body.size()) +
                "\r\n\r\n" + reply.body;
    reply.trickle = Milliseconds(100);   // every byte well within any per-read limit
    return reply;
}

CannedReply endlessBody()
{
    CannedReply reply;
    reply.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: 100000000\r\n\r\n" +
                std::string(kEnvelopeStart) +
                "><SOAP-ENV:Body><ns1:GetMessageResponse><ns1:Response><ns3:Token>";
    reply.filler = std::string(100, 'a');
    reply.fillerPause = Milliseconds(10);
    return reply;
}

CannedReply endlessHead()
{
    CannedReply reply;
    reply.raw = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n";
    reply.filler = "X-Filler: aaaaaaaaaaaaaaaaaaaaaaaa\r\n";
    reply.fillerPause = Milliseconds(10);
    return reply;
}

CannedReply silent()
{
    CannedReply reply = withBody(messageWithToken("late"));
    reply.delay = Milliseconds(60000);
    return reply;
}

CannedReply chunked(const std::string& body)
{
    CannedReply reply;
    reply.raw = chunkedMessage("HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\n", body, 65536);
    return reply;
}

// Built on first use, once per process: most processes of this suite run
// one other test.
const std::string& oversizeMessage()
{
    static const std::string message = messageWithToken(std::string(relaygate::kMaxReplyBytes + 1024, 'x'));
    return message;
}

struct HostileCase {
    const char* name;
    std::function<CannedReply()> reply;   // built when the case runs
    int status;
    bool refusedByTheTransport = true;    // else the status is the reader's own
    int callLimitSeconds = kLongCallLimitSeconds;
};

void PrintTo(const HostileCase& c, std::ostream* out)
{
    *out << c.name;
}

class HostileService : public CallFixture, public ::testing::WithParamInterface<HostileCase> {};

TEST_P(HostileService, CallEndsWithinItsLimitWithItsStatusAndTheNextCallWorks)
{
    const HostileCase& c = GetParam();
    relaygate::setCallLimits(soap, kConnectLimitSeconds, c.callLimitSeconds);
    peer.enqueue(c.reply());
    peer.enqueue(withBody(messageWithToken("next")));

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(call(Operation::GetMessage), c.status);
    const auto elapsed = std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LE(elapsed, Milliseconds(c.callLimitSeconds * 1000) + kMargin);
    EXPECT_EQ(relaygate::callRanOutOfTime(soap), c.status == SOAP_EOF);
    EXPECT_EQ(relaygate::callProblem(soap).empty(), !c.refusedByTheTransport) << relaygate::callProblem(soap);
    relaygate::releaseCallMemory(soap);

    relaygate::setCallLimits(soap, kLongCallLimitSeconds, kLongCallLimitSeconds);

    ASSERT_EQ(call(Operation::GetMessage), SOAP_OK);
    ASSERT_NE(responses.getMessage.Response, nullptr);
    EXPECT_EQ(responses.getMessage.Response->Token, "next");
    EXPECT_EQ(relaygate::callProblem(soap), "");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HostileService,
    ::testing::Values(
        // Time: the limit is the whole call's, not each read's.
        HostileCase{"ReplyTrickledAByteAtATime", trickled, SOAP_EOF, true, kCallLimitSeconds},
        HostileCase{"BodyThatNeverEnds", endlessBody, SOAP_EOF, true, kCallLimitSeconds},
        HostileCase{"HeadThatNeverEnds", endlessHead, SOAP_EOF, true, kCallLimitSeconds},
        HostileCase{"NoReplyAtAll", silent, SOAP_EOF, true, kCallLimitSeconds},
        // Work: nothing a reply holds makes reading it quadratic.
        HostileCase{"ManyNamespaceDeclarations",
                    [] { return withBody(envelope(many(200000, [](int i) {
                                          return " xmlns:p" + std::to_string(i) + "=\"urn:p" + std::to_string(i) + "\"";
                                      }),
                                      "<ns1:GetMessageResponse/>")); },
                    SOAP_LENGTH},
        HostileCase{"NamespaceDeclarationsNestedDeep",
                    [] { return withBody(envelope("", "<ns1:GetMessageResponse><ns1:Response>" +
                                              many(100, [](int i) { return "<x xmlns:p" + std::to_string(i) + "=\"u\">"; }) +
                                              "</ns1:Response></ns1:GetMessageResponse>")); },
                    SOAP_LENGTH},
        HostileCase{"ManyAttributesOnOneElement",
                    [] { return withBody(envelope("", "<ns1:GetMessageResponse" +
                                              many(200000, [](int i) { return " a" + std::to_string(i) + "=\"1\""; }) +
                                              "/>")); },
                    SOAP_LENGTH},
        HostileCase{"ManyAttributeNamesOverManyElements",
                    [] { return withBody(envelope("", "<ns1:GetMessageResponse/>" + many(20000, [](int i) {
                                              return "<ns3:TokenType a" + std::to_string(i) +
                                                     "=\"1\"><ns3:Token>x</ns3:Token></ns3:TokenType>";
                                          }))); },
                    SOAP_LENGTH},
        // Read as a plain tree: ids and hrefs are not resolved, so an
        // element that only refers to another lacks its children.
        HostileCase{"ManyForwardReferences",
                    [] { return withBody(envelope("", "<ns1:GetMessageResponse/>" +
                                              many(20000, [](int i) {
                                                  return "<ns3:TokenType href=\"#i" + std::to_string(i) + "\"/>";
                                              }) +
                                              many(20000, [](int i) {
                                                  return "<ns3:TokenType id=\"i" + std::to_string(i) +
                                                         "\"><ns3:Token>x</ns3:Token></ns3:TokenType>";
                                              }))); },
                    SOAP_OCCURS, false},
        HostileCase{"RepeatedId",
                    [] { return withBody(envelope("", "<ns1:GetMessageResponse/>" + many(2, [](int) {
                                              return std::string("<ns3:TokenType id=\"i\"><ns3:Token>x</ns3:Token>"
                                                                 "</ns3:TokenType>");
                                          }))); },
                    SOAP_OK, false},
        HostileCase{"ReplyLargerThanTheLimit", [] { return withBody(oversizeMessage()); }, SOAP_LENGTH},
        HostileCase{"ChunkedReplyLargerThanTheLimit", [] { return chunked(oversizeMessage()); }, SOAP_LENGTH},
        // Text: a reference gSOAP would read as something else is refused.
        HostileCase{"UndefinedEntity", [] { return withBody(messageWithToken("to&ken;")); }, SOAP_SYNTAX_ERROR},
        HostileCase{"HtmlEntity", [] { return withBody(messageWithToken("a&nbsp;b")); }, SOAP_SYNTAX_ERROR},
        HostileCase{"EntityInAnAttributeValue",
                    [] { return withBody(envelope(" a=\"&bogus;\"", "<ns1:GetMessageResponse/>")); }, SOAP_SYNTAX_ERROR},
        HostileCase{"ReferenceToNul", [] { return withBody(messageWithToken("a&#0;b")); }, SOAP_SYNTAX_ERROR},
        HostileCase{"ReferenceLongerThanTheReaderReads", [] { return withBody(messageWithToken("a&#x1F600;b")); },
                    SOAP_SYNTAX_ERROR},
        HostileCase{"AmpersandWithoutAReference", [] { return withBody(messageWithToken("AT&T")); }, SOAP_SYNTAX_ERROR}),
    [](const ::testing::TestParamInfo<HostileCase>& info) { return info.param.name; });

// Slow but within its limit, a call succeeds: the limit is not a per-read
// one that a slower service would trip.
TEST_F(CallFixture, SlowReplyWithinTheCallLimitIsRead)
{
    relaygate::setCallLimits(soap, kConnectLimitSeconds, kLongCallLimitSeconds);
    CannedReply slow = withBody(messageWithToken("slow"));
    slow.delay = Milliseconds(500);
    peer.enqueue(slow);
    ASSERT_EQ(call(Operation::GetMessage), SOAP_OK);
    ASSERT_NE(responses.getMessage.Response, nullptr);
    EXPECT_EQ(responses.getMessage.Response->Token, "slow");
    EXPECT_FALSE(relaygate::callRanOutOfTime(soap));
}

// What a reply may hold is read unchanged: every reference XML defines, and
// a payload whose inner elements carry many attributes and namespaces of
// their own (the reader takes the payload whole, as text).
TEST_F(CallFixture, ReferencesXmlDefinesAndABusyPayloadAreReadUnchanged)
{
    relaygate::setCallLimits(soap, kConnectLimitSeconds, kLongCallLimitSeconds);
    const std::string inner =
        many(500, [](int i) { return "<e xmlns:q=\"urn:q\" q:a" + std::to_string(i) + "=\"&lt;&#x41;\"/>"; });
    peer.enqueue(withBody(envelope("", "<ns1:GetMessageResponse><ns1:Response><ns3:Token>&lt;&gt;&amp;&quot;&apos;"
                                       "&#65;&#x42;&#233;</ns3:Token><ns3:Topic>t</ns3:Topic><ns3:ReplyTopic/>"
                                       "<ns3:Type/><ns3:Priority>1</ns3:Priority><ns3:MessageId>m</ns3:MessageId>"
                                       "<ns3:Payload><r>" + inner + "</r></ns3:Payload></ns1:Response>"
                                       "</ns1:GetMessageResponse>")));
    ASSERT_EQ(call(Operation::GetMessage), SOAP_OK);
    ASSERT_NE(responses.getMessage.Response, nullptr);
    EXPECT_EQ(responses.getMessage.Response->Token, "<>&\"'AB\xC3\xA9");
    ASSERT_NE(responses.getMessage.Response->Payload, nullptr);
    EXPECT_EQ(std::string(responses.getMessage.Response->Payload->__any), "<r>" + inner + "</r>");
}

}  // namespace

namespace {

// A listener whose queue is full and which never accepts: the kernel drops
// further connection requests, so a connect to it never completes.
class FullListener {
public:
    FullListener()
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        ::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(m_listener, 0);
        ::getsockname(m_listener, reinterpret_cast<sockaddr*>(&address), &size);
        m_port = ntohs(address.sin_port);
        // Fill the queue: connects that complete until one no longer does.
        for (int i = 0; i < 8; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
            m_fillers.push_back(fd);
            ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        }
    }
    ~FullListener()
    {
        for (int fd : m_fillers)
            ::close(fd);
        ::close(m_listener);
    }
    std::string endpoint() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/Relaygate"; }

private:
    int m_listener;
    unsigned short m_port;
    std::vector<int> m_fillers;
};

// A connect that never completes ends at the sooner of the connect limit and
// the call's: the other one is long, so the test tells which one ended it
// without resting on how fast the machine is.
struct ConnectCase {
    const char* name;
    int connectLimitSeconds;
    int callLimitSeconds;
};

void PrintTo(const ConnectCase& c, std::ostream* out)
{
    *out << c.name;
}

class ConnectThatNeverCompletes : public CallFixture, public ::testing::WithParamInterface<ConnectCase> {};

TEST_P(ConnectThatNeverCompletes, EndsAtTheSoonerLimit)
{
    const ConnectCase& c = GetParam();
    relaygate::setCallLimits(soap, c.connectLimitSeconds, c.callLimitSeconds);
    FullListener full;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(relaygate::testing::invoke(soap, full.endpoint().c_str(), Operation::GetMessage, requests, responses),
              SOAP_TCP_ERROR);
    const auto elapsed = std::chrono::duration_cast<Milliseconds>(std::chrono::steady_clock::now() - start);
    const int sooner = std::min(c.connectLimitSeconds, c.callLimitSeconds);
    const int later = std::max(c.connectLimitSeconds, c.callLimitSeconds);
    EXPECT_GE(elapsed, Milliseconds(sooner * 1000 - 100));
    EXPECT_LT(elapsed, Milliseconds(later * 1000 / 2));
    EXPECT_NE(relaygate::callProblem(soap).find("took too long"), std::string::npos) << relaygate::callProblem(soap);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConnectThatNeverCompletes,
                         ::testing::Values(ConnectCase{"EndedByTheConnectLimit", 1, 120},
                                           ConnectCase{"EndedByTheCallsDeadline", 120, 1}),
                         [](const ::testing::TestParamInfo<ConnectCase>& info) { return info.param.name; });

}  // namespace
