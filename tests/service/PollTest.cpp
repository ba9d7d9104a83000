// GetMessage: answered at once, held until a message comes, or ended early.

#include <future>
#include <thread>

#include <gmock/gmock.h>

#include "ServiceFixture.h"

namespace relaygate {
namespace testing {
namespace {

class PollTest : public ServiceTest {
protected:
    // Replies are awaited well below the long hold, so a poll that is held
    // when it should have been answered fails the test instead of passing late.
    static constexpr auto kReplyTimeout = std::chrono::seconds(15);
    const std::map<std::string, std::string> kLongHold = {{"PollHoldSeconds", "60"}};
};

TEST_F(PollTest, HeldPollIsAnsweredWithoutAMessageAfterTheHold)
{
    start({{"PollHoldSeconds", "1"}});
    auto session = client();
    std::string token = session->authenticate();
    SoapReply reply = session->getMessage(token);
    EXPECT_EQ(200, reply.http.status) << reply.http.error;
    EXPECT_TRUE(reply.has(kServiceNs, "GetMessageResponse"));
    EXPECT_FALSE(reply.has(kServiceNs, "Response"));
}

TEST_F(PollTest, QueuedMessageIsAnsweredAtOnce)
{
    start(kLongHold);
    auto receiver = client(kReplyTimeout);
    auto sender = client(kReplyTimeout);
    std::string rx = receiver->authenticate();
    std::string tx = sender->authenticate();
    ASSERT_EQ(0, receiver->subscribe(rx, "q").errorCode());
    ASSERT_EQ(0, sender->send(tx, "q", "<a/>").errorCode());
    SoapReply reply = receiver->getMessage(rx);
    EXPECT_EQ("<a/>", reply.payloadMarkup()) << reply.http.error;
}

TEST_F(PollTest, MessageArrivingDuringTheHoldAnswersThePoll)
{
    start(kLongHold);
    auto receiver = client(kReplyTimeout);
    auto sender = client(kReplyTimeout);
    std::string rx = receiver->authenticate();
    std::string tx = sender->authenticate();
    ASSERT_EQ(0, receiver->subscribe(rx, "q").errorCode());
    auto poll = std::async(std::launch::async, [&] { return receiver->getMessage(rx); });
    ASSERT_TRUE(waitForHeldPolls(1));
    ASSERT_EQ(0, sender->send(tx, "q", "<late/>").errorCode());
    SoapReply reply = poll.get();
    EXPECT_EQ("<late/>", reply.payloadMarkup()) << reply.http.error;
}

TEST_F(PollTest, EndSessionWakesAHeldPoll)
{
    start(kLongHold);
    auto poller = client(kReplyTimeout);
    std::string token = poller->authenticate();
    auto poll = std::async(std::launch::async, [&] { return poller->getMessage(token); });
    ASSERT_TRUE(waitForHeldPolls(1));
    ASSERT_FALSE(client(kReplyTimeout)->endSession(token).isFault());
    SoapReply reply = poll.get();
    EXPECT_EQ(200, reply.http.status) << reply.http.error;
    EXPECT_FALSE(reply.has(kServiceNs, "Response"));
}

TEST_F(PollTest, HeldPollsDoNotStallOtherClients)
{
    start(kLongHold);
    std::unique_ptr<DispatcherClient> pollers[2] = {client(kReplyTimeout), client(kReplyTimeout)};
    std::string tokens[2];
    std::future<SoapReply> polls[2];
    for (int i = 0; i < 2; ++i) {
        tokens[i] = pollers[i]->authenticate();
        ASSERT_EQ(0, pollers[i]->subscribe(tokens[i], "topic-" + std::to_string(i)).errorCode());
        DispatcherClient* c = pollers[i].get();
        std::string t = tokens[i];
        polls[i] = std::async(std::launch::async, [c, t] { return c->getMessage(t); });
    }
    ASSERT_TRUE(waitForHeldPolls(2));

    // A third client goes through a whole session while both polls are held.
    auto third = client(kReplyTimeout);
    std::string token = third->authenticate();
    ASSERT_EQ(0, third->subscribe(token, "mine").errorCode());
    ASSERT_EQ(0, third->send(token, "topic-1", "<for-one/>").errorCode());
    ASSERT_EQ(0, third->send(token, "topic-0", "<for-zero/>").errorCode());
    EXPECT_EQ(200, third->connection().get("/status").status);

    EXPECT_EQ("<for-zero/>", polls[0].get().payloadMarkup());
    EXPECT_EQ("<for-one/>", polls[1].get().payloadMarkup());
}

TEST_F(PollTest, ClientThatLeavesDuringTheHoldDoesNotLoseTheNextMessage)
{
    struct Case {
        const char* what;
        bool serviceNoticesFirst;   // the message comes after the abandoned poll ended
    };
    const Case cases[] = {{"message after the service noticed", true},
                          {"message right after the client left", false}};
    start(kLongHold);
    auto sender = client(kReplyTimeout);
    std::string tx = sender->authenticate();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string token;
        {
            auto leaving = client(kReplyTimeout);
            token = leaving->authenticate();
            ASSERT_EQ(0, leaving->subscribe(token, "q").errorCode());
            std::string poll = requestEnvelope("GetMessage", "<ns1:Request><ns3:Token>" + token +
                                                                 "</ns3:Token></ns1:Request>");
            ASSERT_TRUE(leaving->connection().write(
                "POST /Relaygate HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: " +
                std::to_string(poll.size()) + "\r\n\r\n" + poll));
            ASSERT_TRUE(waitForHeldPolls(1));
        }   // closes the connection while its poll is held
        if (c.serviceNoticesFirst) {
            ASSERT_TRUE(waitForHeldPolls(0));
        }
        ASSERT_EQ(0, sender->send(tx, "q", "<kept/>").errorCode());
        // The abandoned poll took nothing with it.
        EXPECT_EQ("<kept/>", client(kReplyTimeout)->getMessage(token).payloadMarkup());
        ASSERT_FALSE(client(kReplyTimeout)->endSession(token).isFault());
        ASSERT_TRUE(waitForHeldPolls(0));
    }
}

TEST_F(PollTest, AHeldPollIsAnsweredInTheFormItCameIn)
{
    start(kLongHold);
    auto sender = client(kReplyTimeout);
    auto receiver = client(kReplyTimeout);
    std::string tx = sender->authenticate();
    std::string rx = receiver->authenticate();
    ASSERT_EQ(0, receiver->subscribe(rx, "form").errorCode());
    const std::string soap12 = "http://www.w3.org/2003/05/soap-envelope";
    const std::string body = "<env:Envelope xmlns:env=\"" + soap12 + "\" xmlns:ns1=\"" + std::string(kServiceNs) +
                             "\" xmlns:ns3=\"" + std::string(kTypesNs) + "\"><env:Body><ns1:GetMessage><ns1:Request>"
                             "<ns3:Token>" + rx + "</ns3:Token></ns1:Request></ns1:GetMessage></env:Body></env:Envelope>";
    struct Case {
        const char* what;
        std::string request;
        const char* envelope;
        const char* connection;
    };
    const Case cases[] = {
        {"SOAP 1.2", "POST /Relaygate HTTP/1.1\r\nContent-Type: application/soap+xml\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body,
         "http://www.w3.org/2003/05/soap-envelope", "keep-alive"},
        {"HTTP/1.0", "POST /Relaygate HTTP/1.0\r\nContent-Type: application/soap+xml\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n" + body,
         "http://www.w3.org/2003/05/soap-envelope", "close"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        HttpConnection poll(m_port, kReplyTimeout);
        ASSERT_TRUE(poll.write(c.request));
        ASSERT_TRUE(waitForHeldPolls(1));
        ASSERT_EQ(0, sender->send(tx, "form", "<woke/>").errorCode());
        HttpReply reply = poll.readReply();
        ASSERT_TRUE(reply.received) << reply.error;
        EXPECT_EQ(200, reply.status);
        EXPECT_EQ(c.connection, reply.headers["connection"]);
        EXPECT_NE(std::string::npos, reply.body.find(c.envelope)) << reply.body;
        EXPECT_EQ("<woke/>", parseReply(reply).payloadMarkup()) << reply.body;
    }
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
