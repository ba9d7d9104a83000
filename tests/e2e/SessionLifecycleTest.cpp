// The session with relaygated lives exactly as long as the process has
// sinks (or posts again), and a service host that cannot be started is a
// plain failure of the library.

#include <chrono>
#include <fstream>
#include <ostream>
#include <string>
#include <thread>

#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "EndToEndTest.h"

namespace relaygate {
namespace testing {
namespace {

bool threadAlive(long thread)
{
    struct stat info;
    return ::stat(("/proc/self/task/" + std::to_string(thread)).c_str(), &info) == 0;
}

bool waitUntilThreadGone(long thread, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (threadAlive(thread)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

using SessionLifecycleTest = EndToEndTest;

TEST_F(SessionLifecycleTest, RemovingTheLastSinkEndsTheSessionAndStopsTheReceiverThread)
{
    RecordingSink first, second;
    ASSERT_EQ(MessageDispatcher::Success, subscribe(first, "e2e.first"));
    ASSERT_EQ(MessageDispatcher::Success, subscribe(second, "e2e.second"));
    EXPECT_EQ(1, status().sessions) << "one session for both topics";

    // The receiver thread makes itself known by delivering.
    ASSERT_EQ(0, postFromAnotherProcess("e2e.second", {"who delivers this"}));
    ASSERT_TRUE(second.waitForCount(1));
    const long receiver = second.received().front().thread;
    ASSERT_NE(::syscall(SYS_gettid), receiver) << "sinks are called on the library's own thread";

    // The poster's session outlives the poster until the service expires
    // it, so sessions are counted from here.
    ServiceStatus open = status();
    ASSERT_TRUE(open.reachable) << open.error;
    const long sessions = open.sessions;
    EXPECT_EQ(1, open.subscribersOf("e2e.first"));
    EXPECT_EQ(1, open.subscribersOf("e2e.second"));

    // A sink left on another topic keeps the session and the thread.
    ASSERT_EQ(MessageDispatcher::Success, dispatcher()->removeSubscriber(&first, "e2e.first"));
    ServiceStatus partial = status();
    ASSERT_TRUE(partial.reachable) << partial.error;
    EXPECT_EQ(sessions, partial.sessions);
    EXPECT_EQ(0, partial.subscribersOf("e2e.first"));
    EXPECT_EQ(1, partial.subscribersOf("e2e.second"));
    EXPECT_TRUE(threadAlive(receiver));

    ASSERT_EQ(MessageDispatcher::Success, dispatcher()->removeSubscriber(&second, ""));
    ServiceStatus ended = waitForStatus(
        m_port, [&](const ServiceStatus& s) { return s.sessions == sessions - 1; }, std::chrono::seconds(10));
    ASSERT_TRUE(ended.reachable) << ended.error;
    EXPECT_EQ(sessions - 1, ended.sessions);
    EXPECT_EQ(0, ended.subscribersOf("e2e.second"));
    EXPECT_TRUE(waitUntilThreadGone(receiver, std::chrono::seconds(10)));

    // The next operation that needs the service opens a new session.
    EXPECT_EQ(MessageDispatcher::Success, post("e2e.first", "after the end"));
    ServiceStatus reopened = status();
    ASSERT_TRUE(reopened.reachable) << reopened.error;
    EXPECT_EQ(sessions, reopened.sessions);
}

TEST_F(SessionLifecycleTest, ShutdownEndsTheSessionAndWakesTheHeldPoll)
{
    RecordingSink sink;
    ASSERT_EQ(MessageDispatcher::Success, subscribe(sink, "e2e.shutdown"));
    ASSERT_EQ(0, postFromAnotherProcess("e2e.shutdown", {"who delivers this"}));
    ASSERT_TRUE(sink.waitForCount(1));
    const long receiver = sink.received().front().thread;
    // The poll is held by the service (20 s by default) when shutdown comes.
    ServiceStatus open = waitForStatus(
        m_port, [](const ServiceStatus& s) { return s.subscribersOf("e2e.shutdown") == 1; }, std::chrono::seconds(10));
    ASSERT_TRUE(open.reachable) << open.error;

    const auto before = std::chrono::steady_clock::now();
    Relaygate::shutdown();

    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
    EXPECT_FALSE(threadAlive(receiver));
    ServiceStatus ended = status();
    EXPECT_EQ(open.sessions - 1, ended.sessions);
    EXPECT_EQ(0, ended.subscribersOf("e2e.shutdown"));
    // The library works again, and the sink registered before is gone.
    EXPECT_EQ(MessageDispatcher::Success, post("e2e.shutdown", "after the shutdown"));
    EXPECT_EQ(MessageDispatcher::Success, dispatcher()->removeSubscriber(&sink, ""));
    EXPECT_EQ(1u, sink.received().size());
}

// Service host settings that the starter cannot run.
struct UnstartableHost {
    const char* name;
    std::string (*path)(const TestEnvironment& env);
};

void PrintTo(const UnstartableHost& host, std::ostream* out)
{
    *out << host.name;
}

class UnstartableHostTest : public EndToEndTest, public ::testing::WithParamInterface<UnstartableHost> {};

TEST_P(UnstartableHostTest, EveryOperationFailsWithTheLibraryCode)
{
    configure(m_port, GetParam().path(m_env));
    RecordingSink sink;

    EXPECT_EQ(MessageDispatcher::LibraryFailure, post("e2e.nohost", "nobody serves this"));
    EXPECT_EQ(MessageDispatcher::LibraryFailure, subscribe(sink, "e2e.nohost"));
    EXPECT_EQ(MessageDispatcher::LibraryFailure, dispatcher()->removeSubscriber(&sink, "e2e.nohost"));
    EXPECT_EQ(0, hostPid());

    // Once the host can be started the same process works: the failed
    // subscription left nothing behind to get in the way.
    configure(m_port, relaygatedPath());
    EXPECT_EQ(MessageDispatcher::Success, subscribe(sink, "e2e.nohost"));
    ServiceStatus running = status();
    ASSERT_TRUE(running.reachable) << running.error;
    EXPECT_EQ(1, running.subscribersOf("e2e.nohost"));
}

std::string missingProgram(const TestEnvironment& env)
{
    return env.root() + "/no-such-relaygated";
}

std::string directory(const TestEnvironment& env)
{
    return env.root();
}

std::string notExecutable(const TestEnvironment& env)
{
    const std::string path = env.root() + "/relaygated-without-x";
    std::ofstream(path) << "#!/bin/sh\nexit 0\n";
    ::chmod(path.c_str(), 0600);
    return path;
}

INSTANTIATE_TEST_SUITE_P(ServiceHostSettings, UnstartableHostTest,
                         ::testing::Values(UnstartableHost{"MissingProgram", missingProgram},
                                           UnstartableHost{"Directory", directory},
                                           UnstartableHost{"NotExecutable", notExecutable}),
                         [](const ::testing::TestParamInfo<UnstartableHost>& info) { return info.param.name; });

}  // namespace
}  // namespace testing
}  // namespace relaygate
