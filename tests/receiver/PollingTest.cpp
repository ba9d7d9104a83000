// The receiver's polling loop: its pace under failure, its own recovery of
// a lost session for a host that only listens, and its per-poll memory.

#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <relaygate/Singleton.h>

#include "ClientFixture.h"
#include "RecordingSink.h"
#include "client/ClientSettings.h"
#include "client/ProcessState.h"
#include "client/RelaygateBootstrap.h"
#include "client/RelaygateContext.h"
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

    // A pause long enough to tell from scheduling delays, short enough for
    // a test.
    static constexpr int kPauseMillis = 600;
    const std::chrono::milliseconds m_pause{kPauseMillis};
};

TEST(BackoffPauseTest, IsSixSecondsUnlessConfigured)
{
    EXPECT_EQ(6000, relaygate::ClientSettings().backoffPauseMillis);
}

TEST_F(PollingTest, LastingFailurePausesAfterThreeCallsThenAfterEveryTwo)
{
    configure({{"Relaygate/BackoffPauseMillis", std::to_string(kPauseMillis)}});
    for (int i = 0; i < 8; ++i)
        m_service.script("GetMessage", CannedReply::fault("SOAP-ENV:Server"));
    RecordingSink& sink = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));

    const std::vector<Clock::duration> gaps = gapsBetweenPolls(6);

    ASSERT_EQ(5u, gaps.size());
    // gaps[i] lies between poll i+1 and poll i+2.
    EXPECT_GE(gaps[2], m_pause);
    EXPECT_GE(gaps[4], m_pause);
    EXPECT_LT(gaps[0] + gaps[1], gaps[2]);
    EXPECT_LT(gaps[3], gaps[4]);
    // Server faults are plain failures: the session is not touched.
    EXPECT_EQ(0u, m_service.count("EndSession"));
}

TEST_F(PollingTest, SuccessOnTheThirdPollIsStillFollowedByThePause)
{
    configure({{"Relaygate/BackoffPauseMillis", std::to_string(kPauseMillis)}});
    m_service.script("GetMessage", CannedReply::fault("SOAP-ENV:Server"));
    m_service.script("GetMessage", CannedReply::fault("SOAP-ENV:Server"));
    RecordingSink& sink = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));

    const std::vector<Clock::duration> gaps = gapsBetweenPolls(5);

    ASSERT_EQ(4u, gaps.size());
    EXPECT_GE(gaps[2], m_pause);
    // After the pause the counter starts afresh: successes follow at once.
    EXPECT_LT(gaps[3], gaps[2]);
}

TEST_F(PollingTest, RemovalDuringThePauseCutsItShort)
{
    // A pause far longer than the test may wait.
    configure({{"Relaygate/BackoffPauseMillis", "600000"}});
    for (int i = 0; i < 3; ++i)
        m_service.script("GetMessage", CannedReply::fault("SOAP-ENV:Server"));
    RecordingSink& sink = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));
    ASSERT_TRUE(m_service.waitFor("GetMessage", 3, std::chrono::seconds(10)));

    EXPECT_EQ(0, dispatcher()->removeSubscriber(&sink, "t"));

    EXPECT_FALSE(Singleton<_RelaygateReceiver>::instance()->threadRunning());
    EXPECT_EQ(3u, m_service.count("GetMessage"));
}

TEST_F(PollingTest, NoPollBeginsWhileARecoveryRuns)
{
    RecordingSink& sink = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));
    ASSERT_TRUE(m_service.waitFor("GetMessage", 2, std::chrono::seconds(10)));

    relaygate::s_recovering.store(true);
    // A poll that began before the recovery may still reach the service;
    // no other does.  However slow the machine, a second one never comes.
    const std::size_t held = m_service.count("GetMessage") + 1;
    EXPECT_FALSE(m_service.waitFor("GetMessage", held + 1, std::chrono::milliseconds(800)));
    relaygate::s_recovering.store(false);

    EXPECT_TRUE(m_service.waitFor("GetMessage", held + 2, std::chrono::seconds(10)));
}

// How a poll shows that the service host went away.
struct LostPollCase {
    const char* name;
    CannedReply lost;
    int replies;   // that make three polls in a row lost
};

void PrintTo(const LostPollCase& c, std::ostream* os)
{
    *os << c.name;
}

CannedReply connectionEnded()
{
    CannedReply reply;
    reply.dropWithoutReply = true;
    return reply;
}

class ListenOnlyRecovery : public PollingTest, public ::testing::WithParamInterface<LostPollCase> {};

TEST_P(ListenOnlyRecovery, TheReceiverRecoversALostSessionItself)
{
    RecordingSink& sink = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));
    ASSERT_TRUE(m_service.waitFor("GetMessage", 1, std::chrono::seconds(10)));
    for (int i = 0; i < GetParam().replies; ++i)
        m_service.script("GetMessage", GetParam().lost);
    m_service.script("GetMessage", FakeDispatcher::messageReply("another-session", "t", "after-restart"));

    ASSERT_TRUE(sink.waitFor(1, std::chrono::seconds(20)));

    EXPECT_THAT(m_service.clientOperations(), ElementsAre("GetAuthChallenge", "BeginSession", "SubscribeTopic",
                                                          "EndSession", "GetAuthChallenge", "BeginSession",
                                                          "SubscribeTopic"));
    EXPECT_EQ(m_service.tokenOf(2), m_service.lastField("SubscribeTopic", "Token"));
    EXPECT_EQ(m_service.tokenOf(2), m_service.lastField("GetMessage", "Token"));
    EXPECT_THAT(sink.types(), ElementsAre("after-restart"));
}

INSTANTIATE_TEST_SUITE_P(Polls, ListenOnlyRecovery,
                         ::testing::Values(LostPollCase{"UnknownToken",
                                                        CannedReply::fault("SOAP-ENV:Client", "unknown token"), 3},
                                           // The first drop ends a kept-alive connection, which is
                                           // tried once more on a fresh one.
                                           LostPollCase{"ConnectionEnded", connectionEnded(), 4}),
                         [](const ::testing::TestParamInfo<LostPollCase>& info) { return info.param.name; });

TEST_F(PollingTest, ARecoveryThatOpensASessionIsFollowedByAPollAtOnceNotByThePause)
{
    // A pause far longer than the test may wait: the message must come
    // without one.
    configure({{"Relaygate/BackoffPauseMillis", "600000"}});
    RecordingSink& sink = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));
    ASSERT_TRUE(m_service.waitFor("GetMessage", 1, std::chrono::seconds(10)));
    for (int i = 0; i < 3; ++i)
        m_service.script("GetMessage", CannedReply::fault("SOAP-ENV:Client", "unknown token"));
    m_service.script("GetMessage", FakeDispatcher::messageReply("another-session", "t", "at-once"));

    ASSERT_TRUE(sink.waitFor(1, std::chrono::seconds(10))) << "the receiver paused after a recovery that worked";
    EXPECT_EQ(2u, m_service.count("BeginSession"));
    EXPECT_EQ(m_service.tokenOf(2), m_service.lastField("GetMessage", "Token"));
}

TEST_F(PollingTest, ARecoveryThatOpensNoSessionIsTriedAgainAtTheNextLostPoll)
{
    RecordingSink& sink = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));
    ASSERT_TRUE(m_service.waitFor("GetMessage", 1, std::chrono::seconds(10)));
    // Three lost polls and a recovery that finds the service not ready yet;
    // after the pause one more lost poll, and at once a recovery again (not
    // three polls later, when the service would have served the message to
    // the dead session).
    for (int i = 0; i < 4; ++i)
        m_service.script("GetMessage", CannedReply::fault("SOAP-ENV:Client", "unknown token"));
    m_service.script("BeginSession", CannedReply::fault("SOAP-ENV:Server", "starting"));
    m_service.script("GetMessage", FakeDispatcher::messageReply("another-session", "t", "back"));

    ASSERT_TRUE(sink.waitFor(1, std::chrono::seconds(20)));

    EXPECT_EQ(3u, m_service.count("BeginSession"));
    EXPECT_EQ(m_service.tokenOf(2), m_service.lastField("GetMessage", "Token"));
}

// A service that loses every new session at once (it ends every poll's
// connection, say) is not given a new session after every three polls: the
// pauses between its sessions double up to their cap, and the first poll
// that gets through brings them back to the plain pause.
TEST_F(PollingTest, SessionsLostAtOnceComeEverLessOftenUntilAPollGetsThrough)
{
    const int basePause = 50;
    const int maxPause = 3200;
    configure({{"Relaygate/BackoffPauseMillis", std::to_string(basePause)},
               {"Relaygate/BackoffPauseMaxMillis", std::to_string(maxPause)}});
    RecordingSink& sink = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));
    ASSERT_TRUE(m_service.waitFor("GetMessage", 1, std::chrono::seconds(10)));
    const CannedReply lost = CannedReply::fault("SOAP-ENV:Client", "unknown token");
    // Nine recoveries whose sessions are lost at once ...
    for (int i = 0; i < 9 * 3; ++i)
        m_service.script("GetMessage", lost);
    // ... a poll that gets through, then three more recoveries.
    m_service.script("GetMessage", FakeDispatcher::messageReply("another-session", "t", "through"));
    for (int i = 0; i < 3 * 3; ++i)
        m_service.script("GetMessage", lost);

    ASSERT_TRUE(m_service.waitFor("BeginSession", 1 + 9 + 3, std::chrono::seconds(60)));
    const std::vector<TimedRequest> sessions = m_service.requestsOf("BeginSession");
    auto gap = [&](std::size_t later) { return sessions[later].at - sessions[later - 1].at; };
    // sessions[1] is the first recovery; its session is polled at once.
    // Each later recovery follows a pause that doubles, 50 ms to the cap.
    std::chrono::milliseconds expected{basePause};
    for (std::size_t later = 3; later <= 9; ++later) {
        EXPECT_GE(gap(later), expected) << "before recovery " << later;
        expected = std::min(expected * 2, std::chrono::milliseconds(maxPause));
    }
    ASSERT_TRUE(sink.waitFor(1, std::chrono::seconds(10)));
    // After the poll that got through, the first lost session is followed
    // by the plain pause again, not the grown one.
    EXPECT_LT(gap(12), std::chrono::milliseconds(maxPause * 3 / 4));
}

TEST_F(PollingTest, ListenOnlyRecoveryNeverWaitsForTheClientLock)
{
    RecordingSink& sink = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));
    ASSERT_TRUE(m_service.waitFor("GetMessage", 1, std::chrono::seconds(10)));
    // A post holds the client lock for a long call while every poll finds
    // the session lost.
    CannedReply slow = FakeDispatcher::errorCodeReply("SendMessage", 0);
    slow.delay = std::chrono::milliseconds(1500);
    m_service.script("SendMessage", slow);
    for (int i = 0; i < 50; ++i)
        m_service.script("GetMessage", CannedReply::fault("SOAP-ENV:Client", "unknown token"));
    const std::size_t before = m_service.count("GetMessage");
    std::future<int> post = std::async(std::launch::async, [this] { return int(dispatcher()->postMessage(message("t"))); });
    ASSERT_TRUE(m_service.waitFor("SendMessage", 1, std::chrono::seconds(10)));

    // The receiver tries the lock, finds it taken and polls on.
    EXPECT_TRUE(m_service.waitFor("GetMessage", before + 6, std::chrono::seconds(10)));
    EXPECT_EQ(std::future_status::timeout, post.wait_for(std::chrono::seconds(0)));
    EXPECT_EQ(0, post.get());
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

// The receiver thread takes the context handed over to it before every poll
// while a host thread may hand it over again (as a reconnect does): the two
// never touch it at once (the thread sanitizer's build reports it if they
// do), and the receiver goes on with the context it was given.
TEST_F(PollingTest, TheReceiverTakesItsContextSafelyWhileAHostThreadHandsItOver)
{
    RecordingSink& sink = newSink();
    ASSERT_EQ(0, dispatcher()->registerSubscriber(&sink, "t"));
    _RelaygateReceiver* receiver = Singleton<_RelaygateReceiver>::instance();
    const boost::shared_ptr<RelaygateContext> context = Singleton<_RelaygateBootstrap>::instance()->getContext();
    ASSERT_TRUE(context);

    const std::size_t polls = m_service.count("GetMessage");
    const Clock::time_point giveUp = Clock::now() + std::chrono::seconds(30);
    while (m_service.count("GetMessage") < polls + 20 && Clock::now() < giveUp)
        receiver->setContext(context);
    ASSERT_GE(m_service.count("GetMessage"), polls + 20);

    m_service.script("GetMessage", FakeDispatcher::messageReply("another-session", "t", "after"));
    ASSERT_TRUE(sink.waitFor(1, std::chrono::seconds(20)));
    EXPECT_THAT(sink.types(), ElementsAre("after"));
}

}  // namespace
