// The receiver's polling loop: its pace under failure, its own recovery of
// a lost session for a host that only listens, and its per-poll memory.

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <relaygate/Singleton.h>

#include "ClientFixture.h"
#include "RecordingSink.h"
#include "client/ProcessState.h"
#include "client/RelaygateBootstrap.h"
#include "protocol/SoapContext.h"
#include "receiver/RelaygateReceiver.h"

namespace {

using relaygate::testing::CannedReply;
using relaygate::testing::ClientFixture;
using relaygate::testing::FakeDispatcher;
using relaygate::testing::RecordingSink;
using relaygate::testing::TimedRequest;
using ::testing::ElementsAre;
using Clock = std::chrono::steady_clock;

// Well below the 6 s pause, well above any scheduling delay.
const std::chrono::seconds kPauseAtLeast(5);

class PollingTest : public ClientFixture {
protected:
    std::vector<Clock::duration> gapsBetweenPolls(std::size_t polls)
    {
        EXPECT_TRUE(m_service.waitFor("GetMessage", polls, std::chrono::seconds(40)));
        const std::vector<TimedRequest> seen = m_service.requestsOf("GetMessage");
        std::vector<Clock::duration> gaps;
        for (std::size_t i = 1; i < polls && i < seen.size(); ++i)
            gaps.push_back(seen[i].at - seen[i - 1].at);
        return gaps;
    }
};

TEST_F(PollingTest, LastingFailurePausesAfterThreeCallsThenAfterEveryTwo)
{
    for (int i = 0; i < 8; ++i)
        m_service.script("GetMessage", CannedReply::fault("SOAP-ENV:Server"));
    RecordingSink& sink = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));

    const std::vector<Clock::duration> gaps = gapsBetweenPolls(6);

    ASSERT_EQ(5u, gaps.size());
    // gaps[i] lies between poll i+1 and poll i+2.
    EXPECT_GE(gaps[2], kPauseAtLeast);
    EXPECT_GE(gaps[4], kPauseAtLeast);
    EXPECT_LT(gaps[0] + gaps[1], gaps[2]);
    EXPECT_LT(gaps[3], gaps[4]);
    // Server faults are plain failures: the session is not touched.
    EXPECT_EQ(0u, m_service.count("EndSession"));
}

TEST_F(PollingTest, SuccessOnTheThirdPollIsStillFollowedByThePause)
{
    m_service.script("GetMessage", CannedReply::fault("SOAP-ENV:Server"));
    m_service.script("GetMessage", CannedReply::fault("SOAP-ENV:Server"));
    RecordingSink& sink = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));

    const std::vector<Clock::duration> gaps = gapsBetweenPolls(5);

    ASSERT_EQ(4u, gaps.size());
    EXPECT_GE(gaps[2], kPauseAtLeast);
    // After the pause the counter starts afresh: successes follow at once.
    EXPECT_LT(gaps[3], gaps[2]);
}

TEST_F(PollingTest, RemovalDuringThePauseReturnsOnceTheThreadHasLeft)
{
    for (int i = 0; i < 3; ++i)
        m_service.script("GetMessage", CannedReply::fault("SOAP-ENV:Server"));
    RecordingSink& sink = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));
    ASSERT_TRUE(m_service.waitFor("GetMessage", 3, std::chrono::seconds(10)));

    EXPECT_EQ(0, dispatcher()->removeSubscriber(&sink, "t"));

    EXPECT_FALSE(Singleton<_RelaygateReceiver>::instance()->threadRunning());
    const std::size_t polls = m_service.count("GetMessage");
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(polls, m_service.count("GetMessage"));
}

TEST_F(PollingTest, NoPollBeginsWhileARecoveryRuns)
{
    RecordingSink& sink = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));
    ASSERT_TRUE(m_service.waitFor("GetMessage", 2, std::chrono::seconds(10)));

    relaygate::s_recovering.store(true);
    // A poll already under way is answered within the fake's hold.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const std::size_t held = m_service.count("GetMessage");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_EQ(held, m_service.count("GetMessage"));
    relaygate::s_recovering.store(false);

    EXPECT_TRUE(m_service.waitFor("GetMessage", held + 2, std::chrono::seconds(10)));
}

TEST_F(PollingTest, ListenOnlyHostRecoversALostSessionItself)
{
    RecordingSink& sink = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));
    ASSERT_TRUE(m_service.waitFor("GetMessage", 1, std::chrono::seconds(10)));
    for (int i = 0; i < 3; ++i)
        m_service.script("GetMessage", CannedReply::fault("SOAP-ENV:Client", "unknown token"));
    m_service.script("GetMessage", FakeDispatcher::messageReply("another-session", "t", "after-restart"));

    ASSERT_TRUE(sink.waitFor(1, std::chrono::seconds(20)));

    EXPECT_THAT(m_service.clientOperations(), ElementsAre("GetAuthChallenge", "BeginSession", "SubscribeTopic",
                                                          "EndSession", "GetAuthChallenge", "BeginSession",
                                                          "SubscribeTopic"));
    EXPECT_EQ(m_service.tokenOf(2), m_service.requestsOf("SubscribeTopic").back().request.elementText("Token"));
    EXPECT_EQ(m_service.tokenOf(2), m_service.requestsOf("GetMessage").back().request.elementText("Token"));
    EXPECT_THAT(sink.types(), ElementsAre("after-restart"));
}

TEST_F(PollingTest, EveryPollReleasesItsCallMemory)
{
    ASSERT_EQ(0, dispatcher()->postMessage(message("t")));
    _RelaygateReceiver* receiver = Singleton<_RelaygateReceiver>::instance();
    const struct soap* soap = Singleton<_RelaygateBootstrap>::instance()->receiverSoap();
    ASSERT_NE(nullptr, soap);
    m_service.script("GetMessage", FakeDispatcher::messageReply("another-session", "t", "m"));
    m_service.script("GetMessage", CannedReply::fault("SOAP-ENV:Server"));

    // No sink is registered, so no thread polls: the test polls itself.
    EXPECT_EQ(0, receiver->pollOnce());
    EXPECT_EQ(nullptr, soap->alist);
    EXPECT_EQ(nullptr, soap->clist);
    EXPECT_NE(0, receiver->pollOnce());
    EXPECT_EQ(nullptr, soap->alist);
    EXPECT_EQ(nullptr, soap->clist);
    EXPECT_EQ(0, receiver->pollOnce());
}

}  // namespace
