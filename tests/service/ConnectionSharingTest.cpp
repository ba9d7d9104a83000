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
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gmock/gmock.h>

#include "ServiceFixture.h"
#include "SocketStates.h"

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

unsigned short localPortOf(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        throw std::runtime_error("getsockname failed");
    return ntohs(address.sin_port);
}

// The most the kernel lets a socket hold of what it writes, as it grows
// the buffer by itself (the last figure of tcp_wmem).
std::size_t largestSendBuffer()
{
    std::ifstream file("/proc/sys/net/ipv4/tcp_wmem");
    std::size_t least = 0, initial = 0, largest = 0;
    if (!(file >> least >> initial >> largest))
        throw std::runtime_error("cannot read /proc/sys/net/ipv4/tcp_wmem");
    return largest;
}

struct Answer {
    int status;
    std::size_t end;   // in the stream
};

// The answers in `stream` from the end of the last in `answers` on, added
// to it, up to the first that has not all come yet; `firstBody` gets the
// body of the stream's first.
void takeAnswers(const std::string& stream, std::vector<Answer>& answers, std::string& firstBody)
{
    for (;;) {
        const std::size_t at = answers.empty() ? 0 : answers.back().end;
        const std::size_t headEnd = stream.find("\r\n\r\n", at);
        if (headEnd == std::string::npos)
            return;
        const std::string head = stream.substr(at, headEnd - at);
        const std::size_t length = head.find("Content-Length: ");
        if (head.compare(0, 9, "HTTP/1.1 ") != 0 || length == std::string::npos)
            throw std::runtime_error("not an answer: " + head.substr(0, 200));
        const std::size_t bodyLength = std::strtoul(head.c_str() + length + 16, nullptr, 10);
        if (stream.size() < headEnd + 4 + bodyLength)
            return;
        if (answers.empty())
            firstBody = stream.substr(headEnd + 4, bodyLength);
        answers.push_back({std::atoi(head.c_str() + 9), headEnd + 4 + bodyLength});
    }
}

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

TEST_F(ConnectionSharingTest, AClientWhoseAnswerTakesItPastItsShareIsNotReadUntilItReads)
{
    // An answer larger than the kernel can hold on both sides, so that most
    // of it waits in the service while the client sends on.
    const std::size_t payloadBytes = largestSendBuffer() + (1u << 20);
    const std::size_t maxRequestBytes = payloadBytes + 64 * 1024;
    const std::size_t share = maxRequestBytes + kHeadAndRead;
    // One loop thread: the poll that a message wakes is answered before its
    // sender, and an answer to another client comes after that loop has
    // read whatever it was going to read of this one.
    start({{"ServiceThreads", "1"}, {"MaxRequestBytes", std::to_string(maxRequestBytes)},
           {"PollHoldSeconds", "600"}, {"RequestTimeoutSeconds", "600"}});
    const std::string payload = "<p>" + std::string(payloadBytes, 'x') + "</p>";
    auto reader = client();
    const std::string token = reader->authenticate();
    ASSERT_EQ(0, reader->subscribe(token, "big").errorCode());
    auto poster = client();
    const std::string posterToken = poster->authenticate();

    Sender stubborn(m_port, 4096);
    const int sendBuffer = 64 * 1024;
    ::setsockopt(stubborn.fd(), SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    const unsigned short clientPort = localPortOf(stubborn.fd());
    const std::string padding = "X-Padding: " + std::string(4000, 'p') + "\r\n";
    const std::string requests[] = {
        "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n" + padding + "\r\n",
        "GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n" + padding + "\r\n",
    };
    std::size_t queued = 0;
    int pipelined = 0;
    auto queueNext = [&] {
        const std::string& next = requests[pipelined % 2];
        stubborn.queue(next);
        queued += next.size();
        ++pipelined;
    };

    // What has moved since the last look: the client's writes, and the
    // kernel's figures of the service's side of the connection.
    struct Snapshot {
        std::size_t written = 0;
        SocketTraffic service;
        bool operator==(const Snapshot& other) const
        {
            return written == other.written && service == other.service;
        }
    };
    auto snapshot = [&] {
        Snapshot taken;
        taken.written = stubborn.sent();
        if (!socketTraffic(m_port, clientPort, taken.service))
            throw std::runtime_error("ss does not show the connection");
        return taken;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);

    // A poll that is held, and behind it requests that are read but not
    // served yet, up to a little less than the share.
    const std::string poll = pollRequest(token);
    stubborn.queue(poll);
    queued = poll.size();
    while (queued + requests[pipelined % 2].size() < share - 256 * 1024)
        queueNext();
    Snapshot before;
    for (;;) {
        ASSERT_TRUE(stubborn.pump());
        before = snapshot();
        if (before.written == queued && before.service.taken() == queued)
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the requests within the share were not read";
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(waitForHeldPolls(1));

    // The message wakes the poll; its answer waits in the service, and with
    // it the connection holds more than its share.  What the client sends
    // from now on stays in the kernel: it writes until the kernel takes no
    // more, and has reached that once two answers to another client leave
    // every figure as it was.
    ASSERT_EQ(0, poster->send(posterToken, "big", payload).errorCode());
    HttpConnection other(m_port);
    Snapshot settled;
    for (;;) {
        do {
            if (stubborn.sent() == queued)
                queueNext();
            ASSERT_TRUE(stubborn.pump());
        } while (stubborn.sent() == queued);
        const Snapshot last = snapshot();
        ASSERT_EQ(200, other.get("/healthz").status);
        ASSERT_EQ(200, other.get("/healthz").status);
        settled = snapshot();
        if (settled == last && settled.service.unread > 0)
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the client never stopped being read";
    }

    // Other clients are served meanwhile.
    ASSERT_EQ(0, poster->subscribe(posterToken, "side").errorCode());
    ASSERT_EQ(0, reader->send(token, "side", "<s/>").errorCode());
    EXPECT_EQ("<s/>", poster->getMessage(posterToken).payloadMarkup());

    // Once it reads, it gets every answer, the message first, then one for
    // each request in the order they were sent.
    std::string received;
    std::vector<Answer> answers;
    std::string firstBody;
    const std::size_t expected = 1 + static_cast<std::size_t>(pipelined);
    const auto readDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (answers.size() < expected && std::chrono::steady_clock::now() < readDeadline) {
        ASSERT_TRUE(stubborn.pump());
        pollfd fd{stubborn.fd(), POLLIN, 0};
        if (::poll(&fd, 1, 100) <= 0)
            continue;
        char chunk[65536];
        const ssize_t n = ::recv(stubborn.fd(), chunk, sizeof chunk, 0);
        ASSERT_GT(n, 0) << "the service closed the connection";
        received.append(chunk, static_cast<std::size_t>(n));
        takeAnswers(received, answers, firstBody);
    }
    ASSERT_EQ(expected, answers.size());
    EXPECT_EQ(received.size(), answers.back().end) << "more came than was asked for";
    EXPECT_EQ(200, answers[0].status);
    EXPECT_NE(std::string::npos, firstBody.find(payload));
    for (std::size_t i = 1; i < expected; ++i)
        ASSERT_EQ(i % 2 == 1 ? 200 : 404, answers[i].status) << "answer " << i;

    // Of the answer, the service held what had not reached the kernel; with
    // what it had read, that was past the share, so nothing more was read.
    const std::size_t answerWaiting = answers[0].end - settled.service.written();
    ASSERT_GT(before.service.taken() + answerWaiting, share) << "the kernel took most of the answer";
    EXPECT_EQ(before.service.taken(), settled.service.taken())
        << "read on while " << answerWaiting << " bytes of its answer waited";
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
