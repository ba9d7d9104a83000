// Under sustained traffic the service keeps its memory flat, slows a fast
// poster down for a listener that keeps polling instead of dropping its
// messages, and does not let a listener that stopped hold posters up.

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <gmock/gmock.h>

#include "ServiceFixture.h"

namespace relaygate {
namespace testing {
namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// VmRSS of a process, in KiB; 0 when it cannot be read.
long residentKiB(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            long kib = 0;
            status >> kib;
            return kib;
        }
        status.ignore(4096, '\n');
    }
    return 0;
}

class SustainedLoadTest : public ServiceTest {
protected:
    std::string payloadOf(int i) { return "<n>" + std::to_string(i) + std::string(200, ' ') + "</n>"; }
};

TEST_F(SustainedLoadTest, TensOfThousandsOfRequestsOnOneKeptAliveConnectionLeaveTheServiceFlat)
{
    start({{"PollHoldSeconds", "0"}});
    auto sender = client();
    auto receiver = client();
    std::string tx = sender->authenticate();
    std::string rx = receiver->authenticate();
    ASSERT_EQ(0, receiver->subscribe(rx, "flat").errorCode());
    // Every message is taken right away, so nothing queues up: what grows
    // would be what requests leave behind.
    auto exchange = [&](int count) {
        for (int i = 0; i < count; ++i) {
            ASSERT_EQ(0, sender->send(tx, "flat", payloadOf(i)).errorCode()) << "request " << i;
            ASSERT_EQ(payloadOf(i), receiver->getMessage(rx).payloadMarkup()) << "request " << i;
        }
    };
    exchange(2000);
    const long before = residentKiB(m_service->pid());
    const int rounds = kSanitized ? 2000 : 20000;
    exchange(rounds);
    const long after = residentKiB(m_service->pid());
    ASSERT_GT(before, 0);
    if (kSanitized)
        GTEST_SKIP() << "a sanitizer's allocator keeps freed memory; the bound is checked in the plain build";
    // A request's worth of leak (the old serve loop kept about 4 KB per
    // message) would be some 80 MB here.
    EXPECT_LT(after - before, 8 * 1024) << "RSS went from " << before << " KiB to " << after << " KiB";
    EXPECT_EQ(0, status()["counters"]["dropped"]);
}

TEST_F(SustainedLoadTest, AFastPosterIsSlowedDownForAListenerThatKeepsPollingAndNothingIsLost)
{
    // The hold outlasts any pause of a busy machine: the poster waits for
    // the listener rather than dropping.
    start({{"QueueLimit", "20"}, {"PollHoldSeconds", "5"}, {"SendHoldMillis", "20000"}});
    auto receiver = client();
    auto sender = client();
    std::string rx = receiver->authenticate();
    std::string tx = sender->authenticate();
    ASSERT_EQ(0, receiver->subscribe(rx, "fast").errorCode());

    const int total = kSanitized ? 600 : 3000;
    auto listening = std::async(std::launch::async, [&] {
        for (int i = 0; i < total; ++i) {
            SoapReply got = receiver->getMessage(rx);
            if (got.payloadMarkup() != payloadOf(i))
                return i;
            // Halfway, the listener falls behind until the poster is held
            // (whatever the relative speed of the two on this machine).
            if (i == total / 2) {
                auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
                while (status()["counters"]["heldSends"].get<int>() == 0 &&
                       std::chrono::steady_clock::now() < deadline)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        }
        return total;
    });
    ASSERT_TRUE(waitForHeldPolls(1));
    for (int i = 0; i < total; ++i)
        ASSERT_EQ(0, sender->send(tx, "fast", payloadOf(i)).errorCode()) << "send " << i;
    EXPECT_EQ(total, listening.get()) << "the first message that did not arrive in order";

    nlohmann::json counters = status()["counters"];
    EXPECT_EQ(0, counters["dropped"]);
    EXPECT_GT(counters["heldSends"].get<int>(), 0) << "the poster never had to wait";
}

TEST_F(SustainedLoadTest, AListenerThatStoppedPollingHoldsThePosterOnceAndThenLosesTheOldest)
{
    start({{"QueueLimit", "5"}, {"SendHoldMillis", "300"}, {"PollHoldSeconds", "0"}});
    auto receiver = client();
    auto sender = client();
    std::string rx = receiver->authenticate();
    std::string tx = sender->authenticate();
    ASSERT_EQ(0, receiver->subscribe(rx, "stuck").errorCode());
    ASSERT_FALSE(receiver->getMessage(rx).has(kServiceNs, "Response"));   // it polled once, then stopped

    for (int i = 0; i < 25; ++i)
        ASSERT_EQ(0, sender->send(tx, "stuck", payloadOf(i)).errorCode()) << "send " << i;

    nlohmann::json counters = status()["counters"];
    // At most one send waited out the hold (none when the queue filled up
    // only after the hold since the last poll); after it the listener
    // counts as gone and nobody waits for it again.
    EXPECT_LE(counters["heldSends"].get<int>(), 1);
    EXPECT_EQ(20, counters["dropped"]);
    for (int i = 20; i < 25; ++i)
        EXPECT_EQ(payloadOf(i), receiver->getMessage(rx).payloadMarkup());
}

TEST_F(SustainedLoadTest, QueuesAreBoundedInBytesToo)
{
    start({{"QueueBytes", "8192"}, {"SendHoldMillis", "0"}, {"PollHoldSeconds", "0"}});
    auto receiver = client();
    auto sender = client();
    std::string rx = receiver->authenticate();
    std::string tx = sender->authenticate();
    ASSERT_EQ(0, receiver->subscribe(rx, "big").errorCode());
    const std::string filler(3000, 'x');
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(0, sender->send(tx, "big", "<b n=\"" + std::to_string(i) + "\">" + filler + "</b>").errorCode());
    nlohmann::json report = status();
    // Two messages of some 3 KB fit in 8 KiB, whatever the count limit.
    EXPECT_EQ(nlohmann::json::array({2, 0}), report["sessions"]["queueDepths"]);
    EXPECT_EQ(4, report["counters"]["dropped"]);
    EXPECT_LE(report["sessions"]["list"][0]["queuedBytes"].get<int>(), 8192);
    EXPECT_EQ("<b n=\"4\">" + filler + "</b>", receiver->getMessage(rx).payloadMarkup());
}

TEST_F(SustainedLoadTest, ARepeatedMessageIdOfOneSessionIsRoutedOnce)
{
    start({{"PollHoldSeconds", "0"}});
    auto receiver = client();
    auto first = client();
    auto second = client();
    std::string rx = receiver->authenticate();
    std::string a = first->authenticate();
    std::string b = second->authenticate();
    ASSERT_EQ(0, receiver->subscribe(rx, "once").errorCode());

    WireMessage message;
    message.topic = "once";
    message.messageId = "5a0f7c1e-0d3b-4c2a-9e11-222233334444";
    message.hasPayload = true;
    message.payloadMarkup = "<m/>";
    message.token = a;
    // A retry of the same post, as after a connection lost before the answer.
    ASSERT_EQ(0, first->send(message).errorCode());
    ASSERT_EQ(0, first->send(message).errorCode());
    // Another session's message that happens to carry the same id is its own.
    message.token = b;
    ASSERT_EQ(0, second->send(message).errorCode());

    EXPECT_EQ(message.messageId, receiver->getMessage(rx).text(kTypesNs, "MessageId"));
    EXPECT_EQ(message.messageId, receiver->getMessage(rx).text(kTypesNs, "MessageId"));
    EXPECT_FALSE(receiver->getMessage(rx).has(kServiceNs, "Response")) << "delivered a third time";
    nlohmann::json counters = status()["counters"];
    EXPECT_EQ(2, counters["received"]);
    EXPECT_EQ(1, counters["duplicates"]);
}

TEST_F(SustainedLoadTest, TwoThousandConnectionsAreServedWithTheDefaultSettings)
{
    start();
    const int wanted = kSanitized ? 600 : 2100;
    std::vector<std::unique_ptr<HttpConnection>> connections;
    for (int i = 0; i < wanted; ++i)
        connections.push_back(std::make_unique<HttpConnection>(m_port, std::chrono::seconds(20)));
    int served = 0;
    for (auto& connection : connections) {
        HttpReply reply = connection->get("/healthz");
        served += reply.received && reply.status == 200 && reply.body == "ok\n" ? 1 : 0;
    }
    EXPECT_EQ(wanted, served);
    EXPECT_EQ(wanted + 1, status()["connections"]["open"].get<int>()) << "every one of them is still open";
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
