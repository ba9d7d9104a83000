// A service host that dies under an open session: the library finds a new
// one (or has the starter start it), opens a new session and subscribes its
// topics again, whether the host process posts, only posts or only listens.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ombrix/OmbrixStarter.h>

#include "EndToEndTest.h"

namespace relaygate {
namespace testing {
namespace {

using ::testing::ElementsAre;

// A restart may take the starter's minute, and a listening host notices the
// loss only after its failed polls and their pause.
constexpr std::chrono::seconds kRecoveryTimeout{90};

bool subscribed(unsigned short port, const std::string& topic)
{
    return waitForStatus(
               port, [&](const ServiceStatus& s) { return s.subscribersOf(topic) == 1; }, kRecoveryTimeout)
               .subscribersOf(topic) == 1;
}

// Who brings the host back after it was killed: another component of the
// product, before this process notices, or this process's library itself.
enum class Restarter { AnotherComponent, ThisProcess };

void PrintTo(Restarter restarter, std::ostream* out)
{
    *out << (restarter == Restarter::AnotherComponent ? "another component" : "this process");
}

std::string restarterName(const ::testing::TestParamInfo<Restarter>& info)
{
    return info.param == Restarter::AnotherComponent ? "AnotherComponentStartsTheHost" : "ThisProcessStartsTheHost";
}

class RestartTest : public EndToEndTest, public ::testing::WithParamInterface<Restarter> {
protected:
    // Kills the host; another component starts the next one at once when
    // the case says so.
    void restartHost()
    {
        ASSERT_TRUE(killHost());
        if (GetParam() == Restarter::AnotherComponent) {
            ASSERT_TRUE(OmbrixStarter(m_domain).start(60));
        }
    }
};

TEST_P(RestartTest, APostAfterTheRestartSucceedsAndTheTopicsAreSubscribedAgain)
{
    RecordingSink sink;
    ASSERT_EQ(MessageDispatcher::Success, subscribe(sink, "e2e.survivor"));
    const pid_t firstHost = hostPid();
    ASSERT_NE(0, firstHost);
    const std::uint64_t renewedBefore = MessageDispatcher::sessionRecoveries();
    restartHost();

    EXPECT_EQ(MessageDispatcher::Success, post("e2e.elsewhere", "the first call after the restart"));
    EXPECT_NE(0, hostPid());
    EXPECT_NE(firstHost, hostPid());
    ASSERT_TRUE(subscribed(m_port, "e2e.survivor")) << status().error;

    ASSERT_EQ(0, postFromAnotherProcess("e2e.survivor", {"after the restart"}));
    ASSERT_TRUE(sink.waitForCount(1));
    EXPECT_THAT(sink.payloads(), ElementsAre("after the restart"));
    // Whichever of the post and the receiver thread noticed the loss first,
    // one new session was opened.
    EXPECT_EQ(renewedBefore + 1, MessageDispatcher::sessionRecoveries());
}

TEST_P(RestartTest, AHostThatOnlyPostsPostsAgainAfterTheRestart)
{
    ASSERT_EQ(MessageDispatcher::Success, post("e2e.unheard", "opens the session"));
    restartHost();

    EXPECT_EQ(MessageDispatcher::Success, post("e2e.unheard", "the first call after the restart"));
    EXPECT_NE(0, hostPid());

    auto listener = listenInAnotherProcess("e2e.posted", 1);
    EXPECT_EQ(MessageDispatcher::Success, post("e2e.posted", "heard by the listener"));
    ASSERT_EQ(0, listener->wait(std::chrono::seconds(60))) << listener->output();
    EXPECT_EQ("message 1: topic=e2e.posted type=text payload=heard by the listener", listener->lines().back());
}

TEST_P(RestartTest, AHostThatOnlyListensReceivesAgainAfterTheRestart)
{
    RecordingSink sink;
    ASSERT_EQ(MessageDispatcher::Success, subscribe(sink, "e2e.listening"));
    const std::uint64_t renewedBefore = MessageDispatcher::sessionRecoveries();
    restartHost();

    // From here on this process makes no call of its own: only its receiver
    // thread can notice the loss and set up the session again.
    ASSERT_TRUE(subscribed(m_port, "e2e.listening")) << status().error;

    ASSERT_EQ(0, postFromAnotherProcess("e2e.listening", {"heard again"}));
    ASSERT_TRUE(sink.waitForCount(1));
    EXPECT_THAT(sink.payloads(), ElementsAre("heard again"));
    EXPECT_EQ(renewedBefore + 1, MessageDispatcher::sessionRecoveries());
}

INSTANTIATE_TEST_SUITE_P(Restarters, RestartTest,
                         ::testing::Values(Restarter::AnotherComponent, Restarter::ThisProcess), restarterName);

using RecoveryTest = EndToEndTest;

TEST_F(RecoveryTest, TheNewHostIsReachedOnThePortConfiguredBeforeTheRestart)
{
    RecordingSink sink;
    ASSERT_EQ(MessageDispatcher::Success, subscribe(sink, "e2e.moved"));

    // The running host keeps the port it started with; whoever starts the
    // next one (this post or the receiver thread) must find the new port.
    const unsigned short oldPort = m_port;
    m_port = TestEnvironment::freePort();
    ASSERT_NE(oldPort, m_port);
    configure(m_port, relaygatedPath());
    ASSERT_TRUE(killHost());

    EXPECT_EQ(MessageDispatcher::Success, post("e2e.elsewhere", "finds the new port"));
    ASSERT_TRUE(subscribed(m_port, "e2e.moved")) << status().error;
    EXPECT_FALSE(ServiceStatus::fetch(oldPort).reachable);

    ASSERT_EQ(0, postFromAnotherProcess("e2e.moved", {"on the new port"}));
    ASSERT_TRUE(sink.waitForCount(1));
    EXPECT_THAT(sink.payloads(), ElementsAre("on the new port"));
}

TEST_F(RecoveryTest, AnOutageWhileNoHostCanBeStartedEndsOnceOneCan)
{
    RecordingSink first, second, other;
    ASSERT_EQ(MessageDispatcher::Success, subscribe(first, "e2e.outage"));
    configure(m_port, m_env.root() + "/no-such-relaygated");
    const std::uint64_t renewedBefore = MessageDispatcher::sessionRecoveries();
    ASSERT_TRUE(killHost());

    EXPECT_EQ(MessageDispatcher::LibraryFailure, post("e2e.outage", "nobody to take it"));
    // Attempts that opened nothing are no renewal.
    EXPECT_EQ(renewedBefore, MessageDispatcher::sessionRecoveries());
    // A topic that has sinks takes another one without asking the service;
    // a new topic needs the service.
    EXPECT_EQ(MessageDispatcher::Success, subscribe(second, "e2e.outage"));
    EXPECT_EQ(MessageDispatcher::LibraryFailure, subscribe(other, "e2e.outage.other"));

    // No call of this process ends the outage: its receiver thread keeps
    // trying and finds the host startable again.
    configure(m_port, relaygatedPath());
    ASSERT_TRUE(subscribed(m_port, "e2e.outage")) << status().error;

    ASSERT_EQ(0, postFromAnotherProcess("e2e.outage", {"back again"}));
    ASSERT_TRUE(second.waitForCount(1));
    EXPECT_THAT(first.payloads(), ElementsAre("back again"));
    EXPECT_THAT(second.payloads(), ElementsAre("back again"));
    EXPECT_EQ(renewedBefore + 1, MessageDispatcher::sessionRecoveries());
}

TEST_F(RecoveryTest, AListenOnlyHostIsBackWithinOnePauseOfTheHostBeingStartable)
{
    // Long, so that one pause and two are told apart however busy the
    // machine is.
    const int pauseMillis = 20000;
    configure(m_port, relaygatedPath(), pauseMillis);
    RecordingSink sink;
    ASSERT_EQ(MessageDispatcher::Success, subscribe(sink, "e2e.back"));
    // The held poll is cut off, the next ones find no listener, and the
    // recovery they start cannot start a host: the receiver pauses.
    configure(m_port, m_env.root() + "/no-such-relaygated", pauseMillis);
    const auto killed = std::chrono::steady_clock::now();
    ASSERT_TRUE(killHost());
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    configure(m_port, relaygatedPath(), pauseMillis);

    // The first lost poll after the pause recovers, rather than three more
    // polls and another pause.
    const ServiceStatus back = waitForStatus(
        m_port, [](const ServiceStatus& s) { return s.subscribersOf("e2e.back") == 1; },
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::milliseconds(pauseMillis * 3 / 2) -
                                                              (std::chrono::steady_clock::now() - killed)));
    ASSERT_EQ(1, back.subscribersOf("e2e.back")) << back.error;
    ASSERT_EQ(0, postFromAnotherProcess("e2e.back", {"heard again"}));
    ASSERT_TRUE(sink.waitForCount(1));
}

// The receiver pauses after its polls failed; a post of this process that
// brings the session back must end that pause, or the messages posted
// meanwhile would wait for the whole of it.
TEST_F(RecoveryTest, AfterARecoveryRunByAPostDeliveriesResumeWithoutAPause)
{
    // Far longer than the waits below, so only a pause that ended early
    // lets the messages through in time.
    const int pauseMillis = 120000;
    const std::chrono::seconds deliveryWait{40};
    configure(m_port, relaygatedPath(), pauseMillis);
    RecordingSink sink;
    ASSERT_EQ(MessageDispatcher::Success, subscribe(sink, "e2e.resumed"));
    // With no host to be had, the receiver's polls fail and its own
    // recovery starts none: it pauses.  The stand-in host says when that
    // recovery has tried it.
    const std::string tried = m_env.root() + "/start-tried";
    const std::string failingHost = m_env.root() + "/failing-host";
    {
        std::ofstream script(failingHost);
        script << "#!/bin/sh\necho 'no host here' >&2\ntouch '" << tried << "'\nexit 1\n";
    }
    ASSERT_EQ(0, ::chmod(failingHost.c_str(), 0700));
    configure(m_port, failingHost, pauseMillis);
    ASSERT_TRUE(killHost());
    const auto deadline = std::chrono::steady_clock::now() + kRecoveryTimeout;
    while (::access(tried.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(0, ::access(tried.c_str(), F_OK)) << "the receiver never tried to start a host";
    configure(m_port, relaygatedPath(), pauseMillis);

    // The post's recovery starts a host, opens a session and subscribes the
    // topic again.
    ASSERT_EQ(MessageDispatcher::Success, post("e2e.elsewhere", "brings the session back"));
    ASSERT_TRUE(subscribed(m_port, "e2e.resumed")) << status().error;

    // Two in turn: the first may meet a poll made before the pause began;
    // the second must not wait for the pause that follows it.
    ASSERT_EQ(0, postFromAnotherProcess("e2e.resumed", {"first"}));
    ASSERT_TRUE(sink.waitForCount(1, deliveryWait));
    ASSERT_EQ(0, postFromAnotherProcess("e2e.resumed", {"second"}));
    ASSERT_TRUE(sink.waitForCount(2, deliveryWait));
    EXPECT_THAT(sink.payloads(), ElementsAre("first", "second"));
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
