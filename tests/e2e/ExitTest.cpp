// Hosts that exit with a sink registered while messages keep arriving: the
// exit never crashes in the library (nor leaves a sanitizer report, which
// the test run collects), and the service frees the session at once.

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <ombrix/CommonMessageProperties.h>
#include <ombrix/LocalMessage.h>

#include "EndToEndTest.h"

namespace relaygate {
namespace testing {
namespace {

const char kTopic[] = "e2e.exit";

// Posts to the topic from this process until stopped.
class Flood {
public:
    explicit Flood(MessageDispatcher* dispatcher) : m_dispatcher(dispatcher)
    {
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                CommonMessageProperties properties;
                properties.targetTopic = kTopic;
                m_dispatcher->postMessage(boost::shared_ptr<LocalMessage>(new LocalMessage(properties)));
            }
        });
    }
    ~Flood()
    {
        m_stop = true;
        m_thread.join();
    }

private:
    MessageDispatcher* m_dispatcher;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};

struct ExitCase {
    const char* how;
    int hosts;      // how many processes leave that way
    bool posting;   // whether the host's own threads post up to the exit
};

void PrintTo(const ExitCase& c, std::ostream* out)
{
    *out << c.how << (c.posting ? " while posting" : "");
}

// Takes its time over every message, so that a queue of one is full most of
// the time and the service holds the sends to it.
class SlowSink : public IMessageSink {
public:
    void onMessage(boost::shared_ptr<LocalMessage>) override
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    }
};

// A host's first message and its exit each end a poll that the service
// holds: the hold is far longer than the test waits for either, so a poll
// that is not woken fails the test instead of only slowing it.
const int kPollHoldSeconds = 600;
const std::chrono::seconds kHostWait(60);

class ExitTest : public EndToEndTest, public ::testing::WithParamInterface<ExitCase> {
protected:
    ExitTest() { m_serviceSettings["Relaygate/PollHoldSeconds"] = std::to_string(kPollHoldSeconds); }

    std::unique_ptr<ChildProcess> host(const ExitCase& exitCase)
    {
        std::vector<std::string> args{RELAYGATE_E2E_EXIT_WITH_SINK, m_domain, kTopic, exitCase.how};
        if (exitCase.posting)
            args.push_back("posting");
        return std::make_unique<ChildProcess>(args, hostOptions());
    }
};

TEST_P(ExitTest, NeverCrashesAndEndsTheSession)
{
    // Queues of one message and a slow listener to the hosts' own posts:
    // the service holds their sends (back-pressure) while they leave, each
    // for longer than an exit may take.
    m_serviceSettings["Relaygate/QueueLimit"] = "1";
    m_serviceSettings["Relaygate/SendHoldMillis"] = "10000";
    configure(m_port, relaygatedPath());
    SlowSink slow;
    if (GetParam().posting) {
        ASSERT_EQ(MessageDispatcher::Success, subscribe(slow, std::string(kTopic) + ".pressure"));
    }
    // This process's own session posts; every host that leaves must take
    // its session with it.
    ASSERT_EQ(MessageDispatcher::Success, post("e2e.warm-up", "opens the session"));
    Flood flood(dispatcher());
    const int batch = 5;
    for (int done = 0; done < GetParam().hosts; done += batch) {
        std::vector<std::unique_ptr<ChildProcess>> hosts;
        for (int i = 0; i < batch && done + i < GetParam().hosts; ++i)
            hosts.push_back(host(GetParam()));
        for (auto& leaving : hosts) {
            const int status = leaving->wait(kHostWait);
            ASSERT_EQ(0, status) << "a host that left by " << GetParam().how << ":\n" << leaving->output();
            EXPECT_EQ("received", leaving->lines().back()) << leaving->output();
        }
    }
    // No host left a session for the service's idle expiry.
    ServiceStatus after = waitForStatus(m_port, [](const ServiceStatus& s) { return s.sessions == 1; },
                                        std::chrono::seconds(10));
    EXPECT_EQ(1, after.sessions) << after.error;
    EXPECT_EQ(0, after.subscribersOf(kTopic));
}

INSTANTIATE_TEST_SUITE_P(Ways, ExitTest,
                         ::testing::Values(ExitCase{"exit", 50, false}, ExitCase{"return", 10, false},
                                           ExitCase{"other-thread", 10, false}, ExitCase{"from-sink", 10, false},
                                           ExitCase{"shutdown", 5, false}, ExitCase{"exit", 20, true},
                                           ExitCase{"return", 10, true}, ExitCase{"other-thread", 10, true},
                                           ExitCase{"from-sink", 10, true}),
                         [](const ::testing::TestParamInfo<ExitCase>& info) {
                             std::string name = std::string(info.param.how) + (info.param.posting ? "_posting" : "");
                             for (char& c : name)
                                 if (c == '-')
                                     c = '_';
                             return name;
                         });

}  // namespace
}  // namespace testing
}  // namespace relaygate
