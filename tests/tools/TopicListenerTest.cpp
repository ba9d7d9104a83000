// The tool's listener against relaygated in this process: one that is left
// without unsubscribeAll (a failed request, an exception) takes its sink
// out of the library, so no sink that is gone is ever called.

#include <chrono>

#include <gtest/gtest.h>

#include "EndToEndTest.h"
#include "SignalWaiter.h"
#include "TopicListener.h"

namespace relaygate {
namespace testing {
namespace {

class TopicListenerTest : public EndToEndTest {};

TEST_F(TopicListenerTest, AListenerLeftSubscribedRemovesItsSinkWhenItGoes)
{
    {
        tool::TopicListener listener;
        ASSERT_EQ(MessageDispatcher::Success, listener.subscribe("tool.left"));
        ServiceStatus subscribed = waitForStatus(
            m_port, [](const ServiceStatus& s) { return s.subscribersOf("tool.left") == 1; }, std::chrono::seconds(30));
        ASSERT_EQ(1, subscribed.subscribersOf("tool.left")) << subscribed.error;
    }
    ServiceStatus after = waitForStatus(
        m_port, [](const ServiceStatus& s) { return s.subscribersOf("tool.left") == 0; }, std::chrono::seconds(30));
    EXPECT_EQ(0, after.subscribersOf("tool.left")) << after.error;
    // A message to the topic finds no sink here.
    EXPECT_EQ(MessageDispatcher::Success, post("tool.left", "to nobody"));
}

}  // namespace
}  // namespace testing
}  // namespace relaygate

int main(int argc, char** argv)
{
    // As the tool does: before any thread, so that the listener's signal
    // thread is the only one that takes SIGINT and SIGTERM.
    relaygate::tool::blockTerminationSignals();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
