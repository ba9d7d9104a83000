// GetMessage: answered at once, held until a message comes, or ended early.

#include <cerrno>
#include <future>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "ServiceFixture.h"

namespace relaygate {
namespace testing {
namespace {

// The tests that need a held poll keep one order: issue the poll, wait until the service counts it
// as held, and only then act. A message sent sooner could be queued before the poll arrives, and
// the test would pass without any hold.
class PollTest : public ServiceTest {
protected:
    // Replies are awaited well below the long hold, so a poll that is held
    // when it should have been answered fails the test instead of passing late.
    static constexpr auto kReplyTimeout = std::chrono::seconds(15);
    // The hold must stay well above kReplyTimeout: with 60 seconds against 15, a poll that nothing
    // wakes runs into the client's timeout first.
    const std::map<std::string, std::string> kLongHold = {{"PollHoldSeconds", "60"}};
};

TEST_F(PollTest, HeldPollIsAnsweredWithoutAMessageAfterTheHold)
{
    start({{"PollHoldSeconds", "1"}});
    auto session = client();
    std::string token = session->authenticate();
    SoapReply reply = session->getMessage(token);
    EXPECT_EQ(200, reply.http.status) << reply.http.error;
    // An answer without a message is still a normal GetMessageResponse; what it lacks is the
    // Response element inside.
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
    // The subscription comes before the send, as a message to a topic nobody has is queued for no
    // one.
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
    // The thread uses receiver and rx by reference. That holds even if an assertion returns early,
    // because the future is destroyed before them and its destructor waits for the thread.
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
    // Sent through a client of its own, since the poller's connection is taken up by the held
    // request.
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
        // The pointer and the token are copied into the lambda because these locals end with each
        // pass of the loop while the thread runs on.
        DispatcherClient* c = pollers[i].get();
        std::string t = tokens[i];
        polls[i] = std::async(std::launch::async, [c, t] { return c->getMessage(t); });
    }
    ASSERT_TRUE(waitForHeldPolls(2));

    // A third client goes through a whole session while both polls are held.
    auto third = client(kReplyTimeout);
    std::string token = third->authenticate();
    ASSERT_EQ(0, third->subscribe(token, "mine").errorCode());
    // The messages go out in the reverse order of the polls, so each poll must be woken by its own
    // topic and not merely by its turn.
    ASSERT_EQ(0, third->send(token, "topic-1", "<for-one/>").errorCode());
    ASSERT_EQ(0, third->send(token, "topic-0", "<for-zero/>").errorCode());
    EXPECT_EQ(200, third->connection().get("/status").status);

    EXPECT_EQ("<for-zero/>", polls[0].get().payloadMarkup());
    EXPECT_EQ("<for-one/>", polls[1].get().payloadMarkup());
}

TEST_F(PollTest, OneMessageWakesTheHeldPollOfEverySubscriber)
{
    constexpr int kPollers = 5;
    start(kLongHold);
    std::vector<std::unique_ptr<DispatcherClient>> pollers;
    std::vector<std::future<SoapReply>> polls;
    for (int i = 0; i < kPollers; ++i) {
        pollers.push_back(client(kReplyTimeout));
        // The vector may move its unique_ptrs as it grows, but the client they point to stays
        // where it is, so the thread's pointer remains valid.
        DispatcherClient* c = pollers.back().get();
        const std::string token = c->authenticate();
        ASSERT_EQ(0, c->subscribe(token, "all").errorCode());
        polls.push_back(std::async(std::launch::async, [c, token] { return c->getMessage(token); }));
    }
    ASSERT_TRUE(waitForHeldPolls(kPollers));

    auto sender = client(kReplyTimeout);
    ASSERT_EQ(0, sender->send(sender->authenticate(), "all", "<one/>").errorCode());
    // Every poll must return the one message, so it has to be queued for each subscriber and not
    // handed to the first poll that wakes.
    for (int i = 0; i < kPollers; ++i) {
        SoapReply reply = polls[i].get();
        EXPECT_EQ("<one/>", reply.payloadMarkup()) << "poller " << i << ": " << reply.http.error;
    }
}

// A connection whose receive buffer is tiny and which is never read: an
// answer larger than what the kernel buffers cannot get out whole.
class UnreadConnection {
public:
    // Does not report a failed connect itself; the result is kept in m_connected, and write() then
    // returns false.
    explicit UnreadConnection(unsigned short port)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM, 0);
        // Set before connect, because the receive window offered to the peer is settled as the
        // connection is made.
        const int small = 4096;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(port);
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_connected = ::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    // After reset() the descriptor is -1, so it is not closed a second time.
    ~UnreadConnection()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    bool write(const std::string& bytes)
    {
        // A partial send counts as failure and is not continued, which is enough for the short
        // requests sent here. MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE
        // that would end the test program.
        return m_connected && ::send(m_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                                  static_cast<ssize_t>(bytes.size());
    }
    // True once the first byte of an answer is here; nothing more is read.
    bool answerBegan(std::chrono::milliseconds timeout)
    {
        pollfd entry{m_fd, POLLIN, 0};
        char byte;
        // poll also reports a connection that was closed or failed; recv then gives 0 or -1, so
        // only a real byte makes this true.
        return ::poll(&entry, 1, static_cast<int>(timeout.count())) == 1 &&
               ::recv(m_fd, &byte, 1, 0) == 1;
    }
    // Closes with a reset, unread bytes and all.
    void reset()
    {
        // Lingering switched on with a time of 0 makes close drop what is unsent and send a reset
        // instead of an orderly end.
        const linger abort{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(m_fd);
        m_fd = -1;
    }

private:
    int m_fd = -1;
    bool m_connected = false;
};

// The message of an answer that never got out whole goes back to the head
// of its session's queue: the next poll gets it, before a later one.
TEST_F(PollTest, TheMessageOfAnAnswerThatNeverGotOutIsPutBackAtTheHead)
{
    // The payload below is 4194304 + 11 bytes; a request limit of 8388608 leaves room for it and
    // its envelope.
    start({{"PollHoldSeconds", "60"}, {"MaxRequestBytes", "8388608"}});
    auto receiver = client(kReplyTimeout);
    auto sender = client(kReplyTimeout);
    const std::string rx = receiver->authenticate();
    const std::string tx = sender->authenticate();
    ASSERT_EQ(0, receiver->subscribe(rx, "q").errorCode());
    const std::string big = "<big>" + std::string(4 * 1024 * 1024, 'x') + "</big>";
    ASSERT_EQ(0, sender->send(tx, "q", big).errorCode());
    // Queued behind the big message so that the order after the put-back can be seen: added at the
    // tail, the big one would come second.
    ASSERT_EQ(0, sender->send(tx, "q", "<later/>").errorCode());

    {
        // Polls with the receiver's token over a separate connection, so the receiver's own client
        // stays usable for the polls at the end.
        UnreadConnection stuck(m_port);
        const std::string poll =
            requestEnvelope("GetMessage", "<ns1:Request><ns3:Token>" + rx + "</ns3:Token></ns1:Request>");
        ASSERT_TRUE(stuck.write("POST /Relaygate HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: " +
                                std::to_string(poll.size()) + "\r\n\r\n" + poll));
        // Shows that the service has taken the big message and begun to answer. Without this the
        // queue could still hold both messages simply because the poll had not been served, and
        // the wait for two queued ones would prove nothing.
        ASSERT_TRUE(stuck.answerBegan(kReplyTimeout));
        stuck.reset();
    }
    // Once the service has noticed, the big one is queued again.
    ASSERT_TRUE(waitForStatus([](const nlohmann::json& s) { return s["sessions"]["list"][0]["queued"] == 2; }))
        << status()["sessions"].dump();

    // The whole message must come back, not just the part that had not been sent.
    EXPECT_EQ(big, receiver->getMessage(rx).payloadMarkup());
    EXPECT_EQ("<later/>", receiver->getMessage(rx).payloadMarkup());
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
        // Declared outside the block because the session must outlive the connection that opened
        // it.
        std::string token;
        {
            auto leaving = client(kReplyTimeout);
            token = leaving->authenticate();
            ASSERT_EQ(0, leaving->subscribe(token, "q").errorCode());
            // The request is written raw because getMessage would wait for the reply, and this
            // client has to leave without one.
            std::string poll = requestEnvelope("GetMessage", "<ns1:Request><ns3:Token>" + token +
                                                                 "</ns3:Token></ns1:Request>");
            ASSERT_TRUE(leaving->connection().write(
                "POST /Relaygate HTTP/1.1\r\nHost: x\r\nContent-Type: text/xml\r\nContent-Length: " +
                std::to_string(poll.size()) + "\r\n\r\n" + poll));
            ASSERT_TRUE(waitForHeldPolls(1));
        }   // closes the connection while its poll is held
        // In the first case the service has dropped the poll before the message comes, so it is
        // simply queued. In the second the send follows the close at once, and the service may
        // still count the poll as held and try to answer it.
        if (c.serviceNoticesFirst) {
            ASSERT_TRUE(waitForHeldPolls(0));
        }
        ASSERT_EQ(0, sender->send(tx, "q", "<kept/>").errorCode());
        // The abandoned poll took nothing with it.
        EXPECT_EQ("<kept/>", client(kReplyTimeout)->getMessage(token).payloadMarkup());
        // Ends the session so that the next case starts with no subscriber to q left over, and
        // waits until no poll is held, so that its wait for one cannot be met by an old poll.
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
    // Both cases send this same SOAP 1.2 body, so they differ only in the HTTP version of the
    // request line.
    const std::string body = "<env:Envelope xmlns:env=\"" + soap12 + "\" xmlns:ns1=\"" + std::string(kServiceNs) +
                             "\" xmlns:ns3=\"" + std::string(kTypesNs) + "\"><env:Body><ns1:GetMessage><ns1:Request>"
                             "<ns3:Token>" + rx + "</ns3:Token></ns1:Request></ns1:GetMessage></env:Body></env:Envelope>";
    struct Case {
        const char* what;
        std::string request;
        const char* envelope;
        const char* connection;
    };
    // Neither request has a Connection header, so the version's default decides: HTTP/1.1 keeps
    // the connection open, HTTP/1.0 closes it.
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
        // Each case needs a new connection, as the answer to the HTTP/1.0 request ends its own.
        HttpConnection poll(m_port, kReplyTimeout);
        ASSERT_TRUE(poll.write(c.request));
        ASSERT_TRUE(waitForHeldPolls(1));
        // The answer is only made once this message wakes the poll, so the envelope and HTTP
        // version of the request must have been kept with the held poll until then.
        ASSERT_EQ(0, sender->send(tx, "form", "<woke/>").errorCode());
        HttpReply reply = poll.readReply();
        ASSERT_TRUE(reply.received) << reply.error;
        EXPECT_EQ(200, reply.status);
        EXPECT_EQ(c.connection, reply.headers["connection"]);
        // Looks for the namespace in the raw body, which tells a SOAP 1.2 envelope from a 1.1 one;
        // the payload is then read from the parsed reply.
        EXPECT_NE(std::string::npos, reply.body.find(c.envelope)) << reply.body;
        EXPECT_EQ("<woke/>", parseReply(reply).payloadMarkup()) << reply.body;
    }
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
