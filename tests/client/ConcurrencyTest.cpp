// Host threads posting, subscribing and recovering while the receiver
// thread polls and delivers: every operation still gets its answer.

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ClientFixture.h"
#include "RecordingSink.h"

namespace {

using relaygate::testing::CannedReply;
using relaygate::testing::ClientFixture;
using relaygate::testing::FakeDispatcher;
using relaygate::testing::RecordingSink;

class ConcurrencyTest : public ClientFixture {};

TEST_F(ConcurrencyTest, PostsSubscriptionsAndRecoveriesRunAlongsideDelivery)
{
    const int kPosters = 4;
    const int kPostsEach = 25;
    const int kLostSessions = 5;
    const int kIncoming = 20;
    const int kChurns = 10;

    RecordingSink& listener = newSink();
    RecordingSink& churning = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&listener, "t"));
    // Posts run one at a time under the client lock, so each lost session
    // is followed by that post's own retry, which the next reply answers.
    for (int i = 0; i < kLostSessions; ++i) {
        m_service.script("SendMessage", CannedReply::fault("SOAP-ENV:Client"));
        m_service.script("SendMessage", FakeDispatcher::errorCodeReply("SendMessage", 0));
    }
    for (int i = 0; i < kIncoming; ++i)
        m_service.script("GetMessage", FakeDispatcher::messageReply("another-session", "t", "in"));

    std::atomic<int> failures(0);
    std::vector<std::thread> threads;
    for (int p = 0; p < kPosters; ++p)
        threads.emplace_back([&] {
            for (int i = 0; i < kPostsEach; ++i)
                if (dispatcher()->postMessage(message("t")) != 0)
                    ++failures;
        });
    threads.emplace_back([&] {
        for (int i = 0; i < kChurns; ++i) {
            if (dispatcher()->registerSubscriber(&churning, "other") != 0)
                ++failures;
            if (dispatcher()->removeSubscriber(&churning, "other") != 0)
                ++failures;
        }
    });
    for (auto& thread : threads)
        thread.join();

    EXPECT_EQ(0, failures.load());
    EXPECT_TRUE(listener.waitFor(kIncoming));
    EXPECT_EQ(static_cast<std::size_t>(kPosters * kPostsEach + kLostSessions), m_service.count("SendMessage"));
    EXPECT_EQ(static_cast<std::size_t>(kLostSessions), m_service.count("EndSession"));
    EXPECT_EQ(static_cast<std::size_t>(kChurns), m_service.count("UnsubscribeTopic"));
}

}  // namespace
