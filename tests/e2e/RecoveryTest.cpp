// A service host that dies under an open session: the library starts a new
// one, opens a new session and subscribes its topics again, whether the
// host process posts again or only listens.

#include <chrono>
#include <ostream>
#include <string>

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

using RecoveryTest = EndToEndTest;

TEST_F(RecoveryTest, APostAfterTheHostWasKilledStartsANewHostAndSubscribesAgain)
{
    RecordingSink sink;
    ASSERT_EQ(MessageDispatcher::Success, subscribe(sink, "e2e.survivor"));
    const pid_t firstHost = hostPid();
    ASSERT_NE(0, firstHost);
    ASSERT_TRUE(killHost());

    EXPECT_EQ(MessageDispatcher::Success, post("e2e.elsewhere", "wakes the library up"));
    EXPECT_NE(0, hostPid());
    EXPECT_NE(firstHost, hostPid());
    ASSERT_TRUE(subscribed(m_port, "e2e.survivor")) << status().error;

    ASSERT_EQ(0, postFromAnotherProcess("e2e.survivor", {"after the restart"}));
    ASSERT_TRUE(sink.waitForCount(1));
    EXPECT_THAT(sink.payloads(), ElementsAre("after the restart"));
}

TEST_F(RecoveryTest, AHostThatOnlyPostsPostsAgainAfterTheHostWasKilled)
{
    ASSERT_EQ(MessageDispatcher::Success, post("e2e.unheard", "opens the session"));
    ASSERT_TRUE(killHost());

    // This post finds no host and has the starter start one.
    EXPECT_EQ(MessageDispatcher::Success, post("e2e.unheard", "restarts the host"));
    EXPECT_NE(0, hostPid());

    auto listener = listenInAnotherProcess("e2e.posted", 1);
    EXPECT_EQ(MessageDispatcher::Success, post("e2e.posted", "after the restart"));
    ASSERT_EQ(0, listener->wait(std::chrono::seconds(60))) << listener->output();
    EXPECT_EQ("message 1: topic=e2e.posted type=text payload=after the restart", listener->lines().back());
}

TEST_F(RecoveryTest, TheNewHostIsReachedOnThePortConfiguredBeforeTheRestart)
{
    RecordingSink sink;
    ASSERT_EQ(MessageDispatcher::Success, subscribe(sink, "e2e.moved"));
    ASSERT_TRUE(killHost());

    const unsigned short oldPort = m_port;
    m_port = TestEnvironment::freePort();
    ASSERT_NE(oldPort, m_port);
    configure(m_port, relaygatedPath());

    EXPECT_EQ(MessageDispatcher::Success, post("e2e.elsewhere", "finds the new port"));
    ASSERT_TRUE(subscribed(m_port, "e2e.moved")) << status().error;
    EXPECT_FALSE(ServiceStatus::fetch(oldPort).reachable);

    ASSERT_EQ(0, postFromAnotherProcess("e2e.moved", {"on the new port"}));
    ASSERT_TRUE(sink.waitForCount(1));
    EXPECT_THAT(sink.payloads(), ElementsAre("on the new port"));
}

// Who brings the host back while this process only listens.
enum class Restarter { AnotherComponent, NobodyButTheListener };

void PrintTo(Restarter restarter, std::ostream* out)
{
    *out << (restarter == Restarter::AnotherComponent ? "another component" : "the listener itself");
}

class ListenOnlyRecoveryTest : public EndToEndTest, public ::testing::WithParamInterface<Restarter> {};

TEST_P(ListenOnlyRecoveryTest, AHostThatOnlyListensReceivesAgainAfterTheRestart)
{
    RecordingSink sink;
    ASSERT_EQ(MessageDispatcher::Success, subscribe(sink, "e2e.listening"));
    ASSERT_TRUE(killHost());

    // From here on this process makes no call of its own: only its receiver
    // thread can notice the loss and set up the session again.
    if (GetParam() == Restarter::AnotherComponent) {
        ASSERT_TRUE(OmbrixStarter(m_domain).start(60));
    }
    ASSERT_TRUE(subscribed(m_port, "e2e.listening")) << status().error;

    ASSERT_EQ(0, postFromAnotherProcess("e2e.listening", {"heard again"}));
    ASSERT_TRUE(sink.waitForCount(1));
    EXPECT_THAT(sink.payloads(), ElementsAre("heard again"));
}

INSTANTIATE_TEST_SUITE_P(Restarters, ListenOnlyRecoveryTest,
                         ::testing::Values(Restarter::AnotherComponent, Restarter::NobodyButTheListener),
                         [](const ::testing::TestParamInfo<Restarter>& info) {
                             return info.param == Restarter::AnotherComponent ? "AnotherComponentStartsTheHost"
                                                                              : "TheListenerStartsTheHost";
                         });

}  // namespace
}  // namespace testing
}  // namespace relaygate
