// How connections share the service: one that sends far ahead is served in
// turns with the others, and what connections buffer is bounded by a
// budget over all of them and a share for each, beyond which the service
// stops reading rather than growing.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>

#include "ServiceFixture.h"

namespace relaygate {
namespace testing {
namespace {

// What the service's settings make of one connection's share with the
// default head limit and read size.
constexpr std::size_t kHeadAndRead = 16 * 1024 + 64 * 1024;

class ConnectionSharingTest : public ServiceTest {
protected:
    std::size_t bufferedBytes() { return status()["connections"]["bufferedBytes"].get<std::size_t>(); }

    // Polls /status until `done` holds for it (true) or 20 s pass (false).
    template <typename Predicate>
    bool waitForStatus(Predicate done)
    {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (std::chrono::steady_clock::now() < deadline) {
            if (done(status()))
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }
};

// A raw client socket that writes without blocking, so that one test thread
// can keep many of them sending while the service decides what it reads.
class Sender {
public:
    explicit Sender(unsigned short port, int receiveBuffer = 0)
    {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (m_fd < 0)
            throw std::runtime_error("socket failed");
        if (receiveBuffer > 0)
            ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            throw std::runtime_error("cannot connect");
        ::fcntl(m_fd, F_SETFL, ::fcntl(m_fd, F_GETFL) | O_NONBLOCK);
    }
    ~Sender() { ::close(m_fd); }
    // Closes with a reset: what the kernel still holds to send is dropped,
    // so the service learns of it without reading that first.
    void reset()
    {
        linger now{1, 0};
        ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &now, sizeof now);
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    void queue(const std::string& bytes) { m_pending += bytes; }
    // Writes what the kernel takes now; false when the connection failed.
    bool pump()
    {
        while (m_sent < m_pending.size()) {
            ssize_t n = ::send(m_fd, m_pending.data() + m_sent, m_pending.size() - m_sent, MSG_NOSIGNAL);
            if (n > 0) {
                m_sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
        return true;
    }
    std::size_t sent() const { return m_sent; }
    int fd() const { return m_fd; }

private:
    int m_fd;
    std::string m_pending;
    std::size_t m_sent = 0;
};

WireMessage messageTo(const std::string& token, const std::string& topic, const std::string& id,
                      const std::string& payload = "")
{
    WireMessage message;
    message.token = token;
    message.topic = topic;
    message.messageId = id;
    message.hasPayload = !payload.empty();
    message.payloadMarkup = payload;
    return message;
}

TEST_F(ConnectionSharingTest, APipeliningClientIsServedInTurnsWithTheOthers)
{
    // Turns are taken on each loop thread: with one, every connection's.
    start({{"ServiceThreads", "1"}});
    ASSERT_EQ(1u, status()["connections"]["threads"].size());
    auto pipeliner = client();
    const std::string pipelinerToken = pipeliner->authenticate();
    ASSERT_EQ(0, pipeliner->subscribe(pipelinerToken, "wake").errorCode());
    auto other = client();
    const std::string otherToken = other->authenticate();
    ASSERT_EQ(0, other->subscribe(otherToken, "wake").errorCode());
    auto poster = client();
    const std::string posterToken = poster->authenticate();

    // The pipeliner's poll parks with many sends behind it; the other
    // client's poll parks with a status request behind it.  One message
    // wakes both: the status request is answered in the other client's
    // turn, and counts how many of the pipeliner's sends came before it.
    constexpr int kPipelined = 200;
    std::string batch = pollRequest(pipelinerToken);
    for (int i = 0; i < kPipelined; ++i)
        batch += sendRequest(messageTo(pipelinerToken, "nobody-listens", "pipelined-" + std::to_string(i)));
    ASSERT_TRUE(pipeliner->connection().write(batch));
    ASSERT_TRUE(other->connection().write(pollRequest(otherToken) + HttpConnection::getRequest("/status")));
    ASSERT_TRUE(waitForHeldPolls(2));
    // Everything the pipeliner wrote is in the service before the wake.
    ASSERT_TRUE(waitForStatus([&](const nlohmann::json& s) {
        return s["connections"]["bufferedBytes"].get<std::size_t>() >= batch.size();
    }));

    ASSERT_EQ(0, poster->send(posterToken, "wake", "<go/>").errorCode());

    SoapReply otherPoll = parseReply(other->connection().readReply());
    EXPECT_EQ("<go/>", otherPoll.payloadMarkup());
    HttpReply otherStatus = other->connection().readReply();
    ASSERT_TRUE(otherStatus.received) << otherStatus.error;
    const nlohmann::json seen = nlohmann::json::parse(otherStatus.body);
    EXPECT_LT(seen["counters"]["received"].get<int>(), 1 + kPipelined)
        << "the pipeliner's whole input was served before the other client's turn";

    // The pipeliner loses nothing by waiting its turns.
    EXPECT_EQ("<go/>", parseReply(pipeliner->connection().readReply()).payloadMarkup());
    for (int i = 0; i < kPipelined; ++i) {
        SoapReply reply = parseReply(pipeliner->connection().readReply());
        ASSERT_EQ(0, reply.errorCode()) << "send " << i << ": " << reply.http.error;
    }
    nlohmann::json report = status();
    EXPECT_EQ(1 + kPipelined, report["counters"]["received"].get<int>());
    EXPECT_EQ(0, report["counters"]["duplicates"].get<int>());
}

TEST_F(ConnectionSharingTest, HeldRequestsAreReadOnlyUpToTheBudgetAndOthersAreStillServed)
{
    // Twelve clients each hold most of a 1 MiB request; the budget is 4 MiB.
    constexpr std::size_t kBudget = 4u << 20;
    constexpr std::size_t kBody = 1u << 20;
    start({{"TotalBufferBytes", std::to_string(kBudget)}, {"RequestTimeoutSeconds", "600"}});
    EXPECT_EQ(kBudget, status()["connections"]["bufferBudget"].get<std::size_t>());
    const std::string head = "POST /Relaygate HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n"
                             "Content-Length: " + std::to_string(kBody) + "\r\n\r\n";
    std::vector<std::unique_ptr<Sender>> holders;
    for (int i = 0; i < 12; ++i) {
        holders.push_back(std::make_unique<Sender>(m_port));
        holders.back()->queue(head + std::string(kBody - 1, ' '));
    }
    // Each loop thread may go past the budget by what one connection grows
    // in one step; each connection may hold its floor whatever the budget.
    const std::size_t threads = status()["connections"]["threads"].size();
    const std::size_t bound = kBudget + threads * 512 * 1024 + holders.size() * 16 * 1024;
    std::size_t buffered = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (buffered + 512 * 1024 < kBudget && std::chrono::steady_clock::now() < deadline) {
        for (auto& holder : holders)
            ASSERT_TRUE(holder->pump());
        buffered = bufferedBytes();
        ASSERT_LE(buffered, bound);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_GE(buffered + 512 * 1024, kBudget) << "the held requests never filled the budget";

    // Others are read and served while the budget is spent.
    auto session = client();
    const std::string token = session->authenticate();
    ASSERT_EQ(0, session->subscribe(token, "still-served").errorCode());
    auto peer = client();
    const std::string peerToken = peer->authenticate();
    ASSERT_EQ(0, peer->send(peerToken, "still-served", "<m/>").errorCode());
    EXPECT_EQ("<m/>", session->getMessage(token).payloadMarkup());

    // The holders' bytes are still not read beyond the budget.
    for (auto& holder : holders)
        ASSERT_TRUE(holder->pump());
    EXPECT_LE(bufferedBytes(), bound);

    // Their bytes go with them.
    for (auto& holder : holders)
        holder->reset();
    holders.clear();
    EXPECT_TRUE(waitForStatus([&](const nlohmann::json& s) {
        return s["connections"]["bufferedBytes"].get<std::size_t>() < 2 * kHeadAndRead;
    })) << status()["connections"].dump();
}

TEST_F(ConnectionSharingTest, AClientThatDoesNotReadItsAnswersHoldsOneShareAndGetsEverythingOnceItReads)
{
    start();
    constexpr int kMessages = 60;
    const std::string payload = "<p>" + std::string(200 * 1024, 'x') + "</p>";
    auto reader = client();
    const std::string token = reader->authenticate();
    ASSERT_EQ(0, reader->subscribe(token, "big").errorCode());
    auto poster = client();
    const std::string posterToken = poster->authenticate();
    for (int i = 0; i < kMessages; ++i)
        ASSERT_EQ(0, poster->send(posterToken, "big", payload).errorCode());

    // A small receive buffer, so that the kernel holds little of what the
    // service writes: the rest of the answers waits in the service.
    Sender stubborn(m_port, 4096);
    std::string polls;
    for (int i = 0; i < kMessages; ++i)
        polls += pollRequest(token);
    stubborn.queue(polls);
    const std::size_t share = 1048576 + kHeadAndRead;
    ASSERT_TRUE(waitForStatus([&](const nlohmann::json& s) {
        EXPECT_TRUE(stubborn.pump());
        EXPECT_LE(s["connections"]["bufferedBytes"].get<std::size_t>(), share + payload.size());
        // Some answers went out, and then the service stopped serving it.
        return s["sessions"]["list"][0]["queued"].get<int>() < kMessages;
    }));
    EXPECT_LE(bufferedBytes(), share + payload.size());
    const int queued = status()["sessions"]["list"][0]["queued"].get<int>();
    EXPECT_GT(queued, 0) << "every answer was written although the client read none";

    // The others are served meanwhile.
    ASSERT_EQ(0, poster->subscribe(posterToken, "side").errorCode());
    ASSERT_EQ(0, reader->send(token, "side", "<s/>").errorCode());
    EXPECT_EQ("<s/>", poster->getMessage(posterToken).payloadMarkup());

    // Once it reads, it gets every message, in order and whole.
    std::string received;
    std::size_t scanned = 0;
    int answers = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answers < kMessages && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(stubborn.pump());
        pollfd fd{stubborn.fd(), POLLIN, 100};
        if (::poll(&fd, 1, 100) <= 0)
            continue;
        char chunk[65536];
        ssize_t n = ::recv(stubborn.fd(), chunk, sizeof chunk, 0);
        ASSERT_GT(n, 0) << "the service closed the connection";
        received.append(chunk, static_cast<std::size_t>(n));
        for (std::size_t at; (at = received.find(payload, scanned)) != std::string::npos;) {
            ++answers;
            scanned = at + payload.size();
        }
    }
    EXPECT_EQ(kMessages, answers);
    EXPECT_EQ(0, status()["sessions"]["list"][0]["queued"].get<int>());
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
