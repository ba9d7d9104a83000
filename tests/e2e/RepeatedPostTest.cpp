// A post that timed out (10) may still have reached the service, which was
// only slow: it routes the message once it gets to it.  When the host posts
// the same message again and the library has to open a new session for it
// (the old one expired meanwhile), the service knows the MessageId from the
// process's earlier session: the repeat is answered 0 and not routed twice.

#include <algorithm>
#include <chrono>
#include <string>

#include <signal.h>
#include <unistd.h>

#include <boost/make_shared.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ombrix/CommonMessageProperties.h>
#include <ombrix/LocalMessage.h>
#include <ombrix/TextPayload.h>

#include "EndToEndTest.h"
#include "ProcessStop.h"

namespace relaygate {
namespace testing {
namespace {

// How long an idle session lives at the service, and so how long the
// window of an expired one is kept: the repeat must come within it, after
// the wait for the expiry.
constexpr int kIdleSeconds = 10;
constexpr std::chrono::seconds kWait{90};

// Stops the service host until the object goes.
class StoppedProcess {
public:
    // Every thread stopped, or the service's other threads would still serve.
    explicit StoppedProcess(pid_t pid) : m_pid(pid) { m_stopped = pid > 0 && stopProcess(pid); }
    ~StoppedProcess() { resume(); }
    bool stopped() const { return m_stopped; }
    void resume()
    {
        if (m_pid > 0)
            ::kill(m_pid, SIGCONT);
        m_pid = 0;
        m_stopped = false;
    }

private:
    pid_t m_pid;
    bool m_stopped = false;
};

class RepeatedPostTest : public EndToEndTest {
protected:
    RepeatedPostTest()
    {
        m_serviceSettings["Relaygate/CallTimeoutSeconds"] = "3";
        m_serviceSettings["Relaygate/SessionIdleSeconds"] = std::to_string(kIdleSeconds);
    }

    bool hasOwnSession(const ServiceStatus& s) const
    {
        return std::find(s.sessionPids.begin(), s.sessionPids.end(), static_cast<long>(::getpid())) !=
               s.sessionPids.end();
    }
};

TEST_F(RepeatedPostTest, APostThatTimedOutAndIsPostedAgainFromANewSessionArrivesOnce)
{
    const std::string topic = "e2e.repeated";
    auto listener = listenInAnotherProcess(topic, 3);
    ASSERT_EQ(MessageDispatcher::Success, post(topic, "first"));
    // The service names this process as the one behind the session.
    ASSERT_TRUE(hasOwnSession(waitForStatus(m_port, [&](const ServiceStatus& s) { return hasOwnSession(s); }, kWait)));

    // The service stops answering: the post gives up after its call limit,
    // but its request is in the service's socket and is routed once the
    // service goes on.
    auto repeated = textMessage(topic, "retried");
    {
        StoppedProcess stopped(hostPid());
        ASSERT_TRUE(stopped.stopped());
        EXPECT_EQ(MessageDispatcher::LibraryFailure, dispatcher()->postMessage(repeated));
    }
    ASSERT_EQ(2, waitForStatus(m_port, [](const ServiceStatus& s) { return s.received == 2; }, kWait).received)
        << "the post that timed out was not routed after all";

    // The session expires; the repeat meets an unknown token, the library
    // opens a new session and sends the message again, same MessageId.
    ASSERT_FALSE(hasOwnSession(waitForStatus(
        m_port, [&](const ServiceStatus& s) { return !hasOwnSession(s); }, kWait)));
    EXPECT_EQ(MessageDispatcher::Success, dispatcher()->postMessage(repeated));
    ASSERT_EQ(MessageDispatcher::Success, post(topic, "last"));

    ASSERT_TRUE(listener->waitForLines("message ", 3, kWait)) << listener->output();
    EXPECT_EQ(0, listener->wait(kWait)) << listener->output();
    const std::string output = listener->output();
    EXPECT_THAT(output, ::testing::HasSubstr("message 1: topic=e2e.repeated type=text payload=first\n"));
    EXPECT_THAT(output, ::testing::HasSubstr("message 2: topic=e2e.repeated type=text payload=retried\n"));
    EXPECT_THAT(output, ::testing::HasSubstr("message 3: topic=e2e.repeated type=text payload=last\n"));
    const ServiceStatus after = status();
    EXPECT_EQ(1, after.duplicates);
    EXPECT_TRUE(hasOwnSession(after)) << "the new session does not name this process";
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
