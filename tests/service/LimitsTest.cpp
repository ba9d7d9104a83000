// The bounds: queue length, request size, connections, keep-alive.

#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "ServiceFixture.h"

namespace relaygate {
namespace testing {
namespace {

class LimitsTest : public ServiceTest {};

TEST_F(LimitsTest, FullQueueDropsTheOldestAndCountsIt)
{
    start({{"QueueLimit", "3"}, {"PollHoldSeconds", "0"}});
    auto receiver = client();
    auto sender = client();
    std::string rx = receiver->authenticate();
    std::string tx = sender->authenticate();
    ASSERT_EQ(0, receiver->subscribe(rx, "q").errorCode());
    for (int i = 1; i <= 5; ++i)
        ASSERT_EQ(0, sender->send(tx, "q", "<n>" + std::to_string(i) + "</n>").errorCode());

    nlohmann::json before = status();
    EXPECT_EQ(2, before["counters"]["dropped"]);
    EXPECT_EQ(5, before["counters"]["received"]);
    // Receiver first (it began first), then the sender with nothing queued.
    EXPECT_EQ(nlohmann::json::array({3, 0}), before["sessions"]["queueDepths"]);
    for (int i = 3; i <= 5; ++i)
        EXPECT_EQ("<n>" + std::to_string(i) + "</n>", receiver->getMessage(rx).payloadMarkup());
    EXPECT_FALSE(receiver->getMessage(rx).has(kServiceNs, "Response"));
    EXPECT_EQ(3, status()["counters"]["delivered"]);
}

TEST_F(LimitsTest, OversizeRequestIsAnsweredWithItsOwnCodeWithoutLosingTheSessionOrTheConnection)
{
    start({{"MaxRequestBytes", "4096"}});
    auto big = client();
    std::string token = big->authenticate();
    const std::string blob = "<blob>" + std::string(8192, 'x') + "</blob>";

    SoapReply reply = big->send(token, "q", blob);
    ASSERT_TRUE(reply.http.received) << reply.http.error;
    EXPECT_EQ(200, reply.http.status);
    EXPECT_EQ(24, reply.errorCode()) << reply.http.body;
    EXPECT_EQ("keep-alive", reply.http.headers["connection"]);
    // The body was read and dropped: the same connection and session go on.
    EXPECT_EQ(0, big->send(token, "q", "<small/>").errorCode());
    EXPECT_EQ(24, big->subscribe(token, std::string(8192, 't')).errorCode());
    EXPECT_EQ(0, big->subscribe(token, "t").errorCode());
    // An operation whose answer carries no code gets a client fault.
    SoapReply poll = big->call("GetMessage", "<ns1:Request><ns3:Token>" + std::string(8192, 'k') +
                                                 "</ns3:Token></ns1:Request>",
                               std::string(kServiceNs) + "/GetMessage");
    EXPECT_EQ("Client", poll.faultCode()) << poll.http.body;

    // A body announced far beyond what is worth reading is answered, and the
    // connection closed.
    HttpConnection huge(m_port, std::chrono::seconds(10));
    HttpReply hugeReply = huge.exchange("POST /Relaygate HTTP/1.1\r\nSOAPAction: \"" + std::string(kServiceNs) +
                                        "/SendMessage\"\r\nContent-Length: 1073741824\r\n\r\n<a>");
    ASSERT_TRUE(hugeReply.received) << hugeReply.error;
    EXPECT_EQ(24, parseReply(hugeReply).errorCode()) << hugeReply.body;
    EXPECT_EQ("close", hugeReply.headers["connection"]);
    EXPECT_TRUE(huge.closedByPeer(std::chrono::seconds(10)));

    // A body of unannounced length is cut off once it passes the limit.
    HttpConnection chunked(m_port);
    std::string chunk(0x10000, 'a');
    std::string request = "POST /Relaygate HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 4; ++i)
        request += "10000\r\n" + chunk + "\r\n";
    chunked.write(request);
    EXPECT_TRUE(chunked.closedByPeer(std::chrono::seconds(10)));
    EXPECT_EQ(1, status()["sessions"]["count"]);
}

// A SendMessage body of exactly `size` bytes (the payload pads it).
std::string sendBodyOfSize(const std::string& token, const std::string& messageId, std::size_t size)
{
    auto body = [&](std::size_t pad) {
        return requestEnvelope("SendMessage", "<ns1:Request><ns3:Token>" + token +
                                                  "</ns3:Token><ns3:Topic>sized</ns3:Topic><ns3:ReplyTopic/>"
                                                  "<ns3:Type>text</ns3:Type><ns3:Priority>0</ns3:Priority>"
                                                  "<ns3:MessageId>" + messageId + "</ns3:MessageId><ns3:Payload><p>" +
                                                  std::string(pad, 'p') + "</p></ns3:Payload></ns1:Request>");
    };
    const std::size_t bare = body(0).size();
    return body(size - bare);
}

std::string sendHead(const std::string& framing)
{
    return "POST /Relaygate HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nSOAPAction: \"" +
           std::string(kServiceNs) + "/SendMessage\"\r\n" + framing + "\r\n";
}

// MaxRequestBytes is the largest body read, to the byte, whether its length
// is announced or it comes in chunks: at the limit the message is routed,
// one byte over it is refused and nothing is routed.
TEST_F(LimitsTest, TheRequestSizeLimitHoldsToTheByteForAnnouncedAndChunkedBodies)
{
    constexpr std::size_t kLimit = 4096;
    start({{"MaxRequestBytes", std::to_string(kLimit)}, {"PollHoldSeconds", "0"}});
    auto session = client();
    const std::string token = session->authenticate();
    struct Case {
        const char* what;
        bool chunked;
        std::size_t size;
    };
    const Case cases[] = {{"announced, at the limit", false, kLimit},
                          {"announced, one byte over", false, kLimit + 1},
                          {"chunked, at the limit", true, kLimit},
                          {"chunked, one byte over", true, kLimit + 1}};
    int serial = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char id[40];
        std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++serial);
        const std::string body = sendBodyOfSize(token, id, c.size);
        ASSERT_EQ(c.size, body.size());
        std::string request;
        if (c.chunked) {
            const std::size_t half = body.size() / 2;
            char sizes[2][24];
            std::snprintf(sizes[0], sizeof sizes[0], "%zx", half);
            std::snprintf(sizes[1], sizeof sizes[1], "%zx", body.size() - half);
            request = sendHead("Transfer-Encoding: chunked\r\n") + sizes[0] + "\r\n" + body.substr(0, half) +
                      "\r\n" + sizes[1] + "\r\n" + body.substr(half) + "\r\n0\r\n\r\n";
        } else {
            request = sendHead("Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
        }
        const int receivedBefore = status()["counters"]["received"];
        HttpConnection connection(m_port, std::chrono::seconds(15));
        HttpReply reply = connection.exchange(request);
        const int routed = status()["counters"]["received"].get<int>() - receivedBefore;
        if (c.size <= kLimit) {
            ASSERT_TRUE(reply.received) << reply.error;
            EXPECT_EQ(0, parseReply(reply).errorCode()) << reply.body;
            EXPECT_EQ(1, routed);
        } else {
            EXPECT_EQ(0, routed);
            if (!c.chunked) {
                ASSERT_TRUE(reply.received) << reply.error;
                EXPECT_EQ(24, parseReply(reply).errorCode()) << reply.body;
                EXPECT_EQ("keep-alive", reply.headers["connection"]);
            } else {
                EXPECT_TRUE(!reply.received || reply.status >= 400 || parseReply(reply).errorCode() == 24)
                    << reply.status << " " << reply.body;
                EXPECT_TRUE(connection.closedByPeer(std::chrono::seconds(15)));
            }
        }
    }
}

// A client that sends request after request and never reads an answer is
// not read further once its answers and what it sent are buffered: its
// writes stop long before it has sent what an unbounded reader would take.
// The socket's buffers are small, so what the kernels hold stays small.
TEST_F(LimitsTest, AClientThatSendsFarAheadIsNotReadFurtherUntilItReads)
{
    start({{"MaxRequestBytes", "4096"}});
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    const int small = 4096;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(m_port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK));

    std::string burst;
    while (burst.size() < 65536)
        burst += "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
    const std::size_t kFarAhead = std::size_t(256) << 20;
    std::size_t written = 0;
    std::size_t at = 0;   // in the burst: the stream stays whole requests
    while (written < kFarAhead) {
        // No room for five seconds: the service has stopped reading.
        pollfd entry{fd, POLLOUT, 0};
        if (::poll(&entry, 1, 5000) != 1)
            break;
        const ssize_t n = ::send(fd, burst.data() + at, burst.size() - at, MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            break;
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            at = (at + static_cast<std::size_t>(n)) % burst.size();
        }
    }
    ::close(fd);
    EXPECT_LT(written, kFarAhead);
    // Everyone else is served meanwhile and after.
    HttpConnection other(m_port, std::chrono::seconds(15));
    EXPECT_EQ(200, other.get("/healthz").status);
}

TEST_F(LimitsTest, ARequestMustBeCompleteWithinItsTimeWhileAnIdleConnectionStaysOpen)
{
    start({{"PollHoldSeconds", "0"}, {"RequestTimeoutSeconds", "1"}});
    auto idle = client();
    std::string token = idle->authenticate();
    const std::string head = "POST /Relaygate HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n<SOAP-ENV:Env";

    HttpConnection stalled(m_port, std::chrono::seconds(5));
    ASSERT_TRUE(stalled.write(head));
    // A client that trickles a byte now and then does not keep its slot
    // longer: the limit is on the whole request, not between bytes.
    HttpConnection trickling(m_port, std::chrono::seconds(5));
    ASSERT_TRUE(trickling.write(head));
    bool trickleClosed = false;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!trickleClosed && std::chrono::steady_clock::now() < until) {
        trickling.write("e");
        trickleClosed = trickling.closedByPeer(std::chrono::milliseconds(300));
    }
    EXPECT_TRUE(trickleClosed);
    EXPECT_TRUE(stalled.closedByPeer(std::chrono::seconds(20)));
    // The connection that was idle all that time still serves.
    EXPECT_EQ(0, idle->subscribe(token, "t").errorCode());
}

TEST_F(LimitsTest, KeptAliveConnectionOutlastsAHundredRequests)
{
    start();
    auto session = client();
    std::string token = session->authenticate();
    for (int i = 0; i < 250; ++i) {
        SoapReply reply = session->subscribe(token, "t" + std::to_string(i % 7));
        ASSERT_EQ(0, reply.errorCode()) << "request " << i << ": " << reply.http.error;
    }
    EXPECT_EQ(1, status()["sessions"]["count"]);
}

TEST_F(LimitsTest, ConnectionsBeyondTheLimitAreRefusedAndServedAgainOnceFree)
{
    start({{"MaxConnections", "2"}});
    auto first = client();
    auto second = client();
    // Both are being served once they have answered a request.
    ASSERT_EQ(0, first->getAuthChallenge().errorCode());
    ASSERT_EQ(0, second->getAuthChallenge().errorCode());

    HttpConnection third(m_port, std::chrono::seconds(10));
    HttpReply refused = third.get("/status");
    EXPECT_TRUE(!refused.received || refused.status == 503) << refused.status;
    EXPECT_TRUE(third.closedByPeer(std::chrono::seconds(10)));

    first.reset();
    // The freed slot is noticed when the service sees the connection end.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool served = false;
    while (!served && std::chrono::steady_clock::now() < deadline) {
        HttpConnection again(m_port, std::chrono::seconds(10));
        HttpReply reply = again.get("/status");
        served = reply.received && reply.status == 200;
        if (!served)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(served);
    EXPECT_EQ(0, second->getAuthChallenge().errorCode()) << "the connections within the limit kept working";
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
