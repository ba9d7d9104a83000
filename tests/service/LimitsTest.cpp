// The bounds: queue length, request size, connections, keep-alive.

#include <thread>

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

TEST_F(LimitsTest, OversizeRequestGetsAFaultAndTheConnectionIsClosed)
{
    start({{"MaxRequestBytes", "4096"}});
    auto big = client();
    std::string token = big->authenticate();
    SoapReply reply = big->send(token, "q", "<blob>" + std::string(8192, 'x') + "</blob>");
    ASSERT_TRUE(reply.http.received) << reply.http.error;
    EXPECT_EQ(500, reply.http.status);
    EXPECT_TRUE(reply.isFault()) << reply.http.body;
    EXPECT_EQ("close", reply.http.headers["connection"]);
    EXPECT_TRUE(big->connection().closedByPeer(std::chrono::seconds(10)));

    // The session and the service are fine; a request under the limit passes.
    auto other = client();
    EXPECT_EQ(0, other->send(token, "q", "<small/>").errorCode());

    // A body of unannounced length is cut off once it passes the limit by far.
    HttpConnection chunked(m_port);
    std::string chunk(0x10000, 'a');
    std::string request = "POST /Relaygate HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n";
    for (int i = 0; i < 4; ++i)
        request += "10000\r\n" + chunk + "\r\n";
    chunked.write(request);
    EXPECT_TRUE(chunked.closedByPeer(std::chrono::seconds(10)));
    EXPECT_EQ(0, other->send(token, "q", "<small/>").errorCode());
}

TEST_F(LimitsTest, StalledRequestIsClosedWhileAnIdleConnectionStaysOpen)
{
    start({{"PollHoldSeconds", "0"}});
    auto idle = client();
    std::string token = idle->authenticate();

    HttpConnection stalled(m_port, std::chrono::seconds(5));
    ASSERT_TRUE(stalled.write("POST /Relaygate HTTP/1.1\r\nHost: x\r\nContent-Length: 500\r\n\r\n<SOAP-ENV:Env"));
    // Well before the idle limit (a minute here), the stalled one is let go...
    EXPECT_TRUE(stalled.closedByPeer(std::chrono::seconds(45)));
    // ...while the connection that was idle all that time still serves.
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
