// The scripted peer is the ground truth of the protocol tests, so its own
// HTTP behaviour is checked here with plain sockets.

#include "ScriptedPeer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ostream>
#include <string>

namespace {

using relaygate::testing::CannedReply;
using relaygate::testing::RecordedRequest;
using relaygate::testing::ScriptedPeer;

// A client made of one plain socket, so the peer is checked without gSOAP in between. post() sends
// a request, and the reading methods share m_buffer, which fill() tops up from the socket. Bytes
// that came too early for one call are kept there for the next. The object owns its descriptor and
// closes it at the end, so it is not to be copied.
class RawConnection {
public:
    // A refused connection does not fail the test here. It is kept for connected(), because one
    // test expects the refusal.
    explicit RawConnection(unsigned short port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
        // Puts a bound of ten seconds on each recv, so a peer that stays silent makes a read fail
        // instead of hanging the test run.
        timeval limit{10, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    ~RawConnection() { ::close(m_fd); }

    bool connected() const { return m_connected; }

    // Each line in extraHeaders must bring its own CRLF, since the blank line that ends the head
    // comes right after them. The assertion leaves only this method when it fails, and the calling
    // test goes on.
    void post(const std::string& body, const std::string& extraHeaders = "")
    {
        const std::string request = "POST /Relaygate HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "SOAPAction: \"urn:#Test\"\r\nContent-Length: " +
                                    std::to_string(body.size()) + "\r\n" + extraHeaders + "\r\n" + body;
        // MSG_NOSIGNAL turns a send on a closed connection into an error that the assertion
        // reports. Without it SIGPIPE would end the whole test program.
        ASSERT_EQ(::send(m_fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    }

    // One reply: head and as many body bytes as Content-Length says.
    // Empty when the peer closed the connection first.
    std::string readReply()
    {
        std::size_t headEnd;
        // Looks in the buffer before receiving, because an earlier read may already have brought
        // the next head along.
        while ((headEnd = m_buffer.find("\r\n\r\n")) == std::string::npos)
            if (!fill())
                return std::string();
        // Stays 0 when the head names no length, and the reply then ends at its blank line.
        std::size_t length = 0;
        const auto at = m_buffer.find("Content-Length: ");
        // Only a match before the end of the head counts, so the same words in a body or in a
        // following reply are not taken for this one's length. The 16 skips "Content-Length: " and
        // std::stoul stops at the CR.
        if (at != std::string::npos && at < headEnd)
            length = std::stoul(m_buffer.substr(at + 16));
        // The 4 is the CRLF CRLF between head and body. For rawReply() the head ends at 34, so 34
        // + 4 + 3 = 41 bytes are needed. A connection that closes before then gives an empty
        // string, not part of a reply.
        while (m_buffer.size() < headEnd + 4 + length)
            if (!fill())
                return std::string();
        std::string reply = m_buffer.substr(0, headEnd + 4 + length);
        // Removes just this reply, so bytes of the next one stay for the next call.
        m_buffer.erase(0, reply.size());
        return reply;
    }

    // Whatever the peer sends next; empty when it closed the connection.
    std::string readSome()
    {
        // Hands out what is already buffered before it waits on the socket, so the order of the
        // bytes is kept.
        if (m_buffer.empty() && !fill())
            return std::string();
        std::string some;
        some.swap(m_buffer);
        return some;
    }

    // True when the peer has closed its side.
    bool closedByPeer()
    {
        // Only a recv of 0 is an orderly close; a timeout gives -1 and counts as still open.
        // Unread bytes in the buffer also give false. A byte that does arrive is dropped, so this
        // belongs after the last read.
        char byte;
        return m_buffer.empty() && ::recv(m_fd, &byte, 1, 0) == 0;
    }

private:
    // Waits for one recv and appends what it brings, at most 4096 bytes. A close, an error and the
    // timeout give the same false, so callers cannot tell them apart.
    bool fill()
    {
        char chunk[4096];
        const ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        m_buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    }

    int m_fd = -1;
    bool m_connected = false;
    // Received but not yet handed out. It may hold part of a reply or the start of the one after.
    std::string m_buffer;
};

// The XML declaration, the line break and the blanks before the operation are there for
// operation() to step over. The operation's name also ends in "Topic", so elementText("Topic")
// must match a whole element name to find "alpha".
const char* const kRequestBody =
    "<?xml version=\"1.0\"?>\n<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"e\" xmlns:ns1=\"s\" xmlns:ns3=\"t\">"
    "<SOAP-ENV:Body>\n  <ns1:SubscribeTopic><ns1:Request><ns3:Token>tok-1</ns3:Token>"
    "<ns3:Topic>alpha</ns3:Topic></ns1:Request></ns1:SubscribeTopic></SOAP-ENV:Body></SOAP-ENV:Envelope>";

TEST(ScriptedPeer, RecordsWhatArrivedOnTheWire)
{
    ScriptedPeer peer;
    RawConnection connection(peer.port());
    ASSERT_TRUE(connection.connected());
    connection.post(kRequestBody, "X-Extra: Value\r\n");
    // Nothing is queued and no handler is set, so the reply's content does not matter here.
    // Reading it takes it off the connection.
    connection.readReply();
    // Has to hold before requests().at(0) below, which would throw on an empty list.
    ASSERT_TRUE(peer.waitForRequests(1, std::chrono::seconds(10)));

    const RecordedRequest request = peer.requests().at(0);
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/Relaygate");
    // The action was sent in quotes and is recorded without them.
    EXPECT_EQ(request.soapAction, "urn:#Test");
    // Header names are stored in lower case, so a lookup has to use that spelling, while the value
    // keeps its own.
    EXPECT_EQ(request.headers.at("x-extra"), "Value");
    EXPECT_EQ(request.body, kRequestBody);
    // Connections are numbered from 1, which the tests of kept connections below rely on.
    EXPECT_EQ(request.connection, 1u);
    EXPECT_EQ(request.operation(), "SubscribeTopic");
    EXPECT_EQ(request.elementText("Topic"), "alpha");
    EXPECT_EQ(request.elementText("Token"), "tok-1");
    EXPECT_EQ(request.elementText("Missing"), "");
    EXPECT_EQ(peer.operations(), std::vector<std::string>{"SubscribeTopic"});
}

// Walks through the sources of a reply in their order on one connection. The queue is used up
// first, the third request finds neither queue nor handler, and the fourth gets the handler that
// was set in between.
TEST(ScriptedPeer, AnswersQueuedRepliesThenTheHandlerThenAnEmpty500)
{
    ScriptedPeer peer;
    peer.enqueue(CannedReply::envelope("<first/>"));
    peer.enqueue(CannedReply::fault("SOAP-ENV:Client", "go away"));
    RawConnection connection(peer.port());
    ASSERT_TRUE(connection.connected());

    connection.post(kRequestBody);
    const std::string first = connection.readReply();
    EXPECT_NE(first.find("HTTP/1.1 200"), std::string::npos);
    EXPECT_NE(first.find("Content-Type: text/xml; charset=utf-8"), std::string::npos);
    EXPECT_NE(first.find("<SOAP-ENV:Body><first/></SOAP-ENV:Body>"), std::string::npos);

    connection.post(kRequestBody);
    const std::string second = connection.readReply();
    // A fault goes out with HTTP status 500 and not with 200 as an envelope does.
    EXPECT_NE(second.find("HTTP/1.1 500"), std::string::npos);
    EXPECT_NE(second.find("<faultcode>SOAP-ENV:Client</faultcode><faultstring>go away</faultstring>"),
              std::string::npos);

    connection.post(kRequestBody);
    const std::string third = connection.readReply();
    EXPECT_NE(third.find("HTTP/1.1 500"), std::string::npos);
    EXPECT_NE(third.find("Content-Length: 0\r\n"), std::string::npos);

    // Set while the connection is open, so the peer must look for the handler at each request and
    // not just when the connection starts.
    peer.setHandler([](const RecordedRequest& request) {
        return CannedReply::envelope("<handled op=\"" + request.operation() + "\"/>");
    });
    connection.post(kRequestBody);
    EXPECT_NE(connection.readReply().find("<handled op=\"SubscribeTopic\"/>"), std::string::npos);
    // The four requests shared one connection, so neither the fault nor the empty 500 closed it.
    EXPECT_EQ(peer.connectionCount(), 1u);
}

// One reply and the request headers that go with it, then what the client should see: whether a
// reply arrives, and whether the connection is closed after it. The two are separate because a
// close can come with or without a reply.
struct ConnectionCase {
    const char* name;
    CannedReply reply;
    // Complete header lines, each with its CRLF, or an empty string for none.
    const char* requestHeaders;
    bool replyExpected;
    bool closedAfter;
};

void PrintTo(const ConnectionCase& c, std::ostream* os)
{
    *os << c.name;
}

CannedReply closingReply()
{
    CannedReply reply = CannedReply::envelope("<x/>");
    reply.closeAfter = true;
    return reply;
}

CannedReply droppedReply()
{
    CannedReply reply;
    reply.dropWithoutReply = true;
    return reply;
}

// States its own length in the raw text. The client can then tell where the reply ends without a
// close, and the connection stays fit for another request.
CannedReply rawReply()
{
    CannedReply reply;
    reply.raw = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc";
    return reply;
}

class ScriptedPeerConnection : public ::testing::TestWithParam<ConnectionCase> {};

// Queues the reply before connecting, so it is waiting when the request arrives. The reply is read
// first in either case, because closedByPeer() gives false while bytes are still unread.
TEST_P(ScriptedPeerConnection, KeepsOrClosesTheConnectionAsAsked)
{
    const ConnectionCase& c = GetParam();
    ScriptedPeer peer;
    peer.enqueue(c.reply);
    RawConnection connection(peer.port());
    ASSERT_TRUE(connection.connected());
    connection.post(kRequestBody, c.requestHeaders);
    const std::string reply = connection.readReply();
    EXPECT_EQ(!reply.empty(), c.replyExpected) << reply;
    if (c.closedAfter) {
        EXPECT_TRUE(connection.closedByPeer());
    } else {
        // The same connection serves a second request.
        connection.post(kRequestBody);
        // Nothing is queued for this second request, so the peer answers with its empty 500. Any
        // reply will do, as only the connection is being tested.
        EXPECT_FALSE(connection.readReply().empty());
        EXPECT_EQ(peer.requests().back().connection, 1u);
    }
}

// The close can be asked for from either side: by a header in the request or by closeAfter in the
// reply. Dropping is the one case that closes with no reply at all.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScriptedPeerConnection,
    ::testing::Values(ConnectionCase{"KeepAliveByDefault", CannedReply::envelope("<x/>"), "", true, false},
                      ConnectionCase{"ClientAsksToClose", CannedReply::envelope("<x/>"), "Connection: close\r\n", true, true},
                      ConnectionCase{"CloseAfterReply", closingReply(), "", true, true},
                      ConnectionCase{"DropWithoutReply", droppedReply(), "", false, true},
                      ConnectionCase{"RawReplyKeepsConnection", rawReply(), "", true, false}),
    [](const ::testing::TestParamInfo<ConnectionCase>& info) { return info.param.name; });

TEST(ScriptedPeer, StopClosesOpenConnectionsAndRefusesNewOnes)
{
    ScriptedPeer peer;
    CannedReply slow = CannedReply::envelope("<x/>");
    // Far longer than the test should take, so the peer is still holding this reply back when
    // stop() is called.
    slow.delay = std::chrono::seconds(30);
    peer.enqueue(slow);
    RawConnection waiting(peer.port());
    waiting.post(kRequestBody);
    // The request is recorded before the delay runs out. Waiting for that makes sure stop() meets
    // a connection in the middle of its reply and not one that has yet to be accepted.
    ASSERT_TRUE(peer.waitForRequests(1, std::chrono::seconds(10)));

    peer.stop();
    EXPECT_TRUE(waiting.readReply().empty());
    // The port number has to remain readable after stop(), since this new connection is tried on
    // the same port.
    EXPECT_FALSE(RawConnection(peer.port()).connected());
}

// A reply with a filler never ends: the filler keeps coming after it.
TEST(ScriptedPeer, FillerKeepsComingAfterTheReply)
{
    ScriptedPeer peer;
    CannedReply endless;
    // Has a status line but no blank line, so the filler adds header after header to a head that
    // never ends. readReply() would wait for that end in vain, which is why this test uses
    // readSome().
    endless.raw = "HTTP/1.1 200 OK\r\n";
    endless.filler = "X-More: 1\r\n";
    peer.enqueue(endless);
    RawConnection connection(peer.port());
    connection.post(kRequestBody);
    std::string received;
    // Stops after the 17 bytes of the status line and a hundred fillers of 11 bytes, 1117 in all.
    // That is enough to show that the filler repeats.
    while (received.size() < endless.raw.size() + 100 * endless.filler.size()) {
        const std::string more = connection.readSome();
        // Ends the test if the peer closes or falls silent; the loop would otherwise go round for
        // ever on empty reads.
        ASSERT_FALSE(more.empty());
        received += more;
    }
    EXPECT_EQ(received.compare(0, endless.raw.size(), endless.raw), 0);
    // The first filler must follow the reply directly, with nothing between them.
    EXPECT_EQ(received.substr(endless.raw.size(), endless.filler.size()), endless.filler);
}

}  // namespace

namespace {

// The operation and the token are the expected answers. An empty string stands for an element that
// is absent as well as for one without text.
struct BodyCase {
    const char* name;
    std::string body;
    std::string operation;
    std::string token;
};

void PrintTo(const BodyCase& c, std::ostream* os)
{
    *os << c.name;
}

class RecordedBody : public ::testing::TestWithParam<BodyCase> {};

// Needs no peer or socket: a request filled in by hand is enough, since both lookups work from the
// body alone.
TEST_P(RecordedBody, NamesTheOperationAndFindsElementText)
{
    RecordedRequest request;
    request.body = GetParam().body;
    EXPECT_EQ(request.operation(), GetParam().operation);
    EXPECT_EQ(request.elementText("Token"), GetParam().token);
}

// The operation is the first element inside Body, whatever its prefix and whatever blanks or
// attributes come before it. TokenTypeIsNotToken puts a longer name with the same beginning first,
// so a lookup that matched only the start of a name would return "no" instead of "yes".
INSTANTIATE_TEST_SUITE_P(
    Cases, RecordedBody,
    ::testing::Values(
        BodyCase{"Prefixed", "<e:Envelope><e:Body><s:GetMessage><s:Request><t:Token>k</t:Token></s:Request>"
                             "</s:GetMessage></e:Body></e:Envelope>", "GetMessage", "k"},
        BodyCase{"Unprefixed", "<Envelope><Body>\n <EndSession><Token>z</Token></EndSession></Body></Envelope>",
                 "EndSession", "z"},
        BodyCase{"BodyWithAttributes", "<e:Envelope><e:Body a=\"1\"><x:Op/></e:Body></e:Envelope>", "Op", ""},
        BodyCase{"EmptyBody", "<e:Envelope><e:Body>  </e:Body></e:Envelope>", "", ""},
        BodyCase{"SelfClosingBody", "<e:Envelope><e:Body/></e:Envelope>", "", ""},
        BodyCase{"SelfClosingToken", "<e:Envelope><e:Body><Op><Token/></Op></e:Body></e:Envelope>", "Op", ""},
        BodyCase{"TokenTypeIsNotToken", "<e:Body><Op><TokenType>no</TokenType><Token>yes</Token></Op></e:Body>",
                 "Op", "yes"},
        BodyCase{"NoBody", "<Envelope><Header/></Envelope>", "", ""}),
    [](const ::testing::TestParamInfo<BodyCase>& info) { return info.param.name; });

}  // namespace
