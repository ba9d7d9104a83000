// A site answers the first local subscription of a topic once its node has
// the cluster subscription: what another site on that node posts to the
// topic after the answer reaches the subscriber.

#include <set>
#include <string>

#include "DispatcherClient.h"
#include "FederationFixture.h"

namespace relaygate {
namespace testing {
namespace {

TEST_F(FederationTest, APostRightAfterTheSubscribeAnswerFromTheSameNodeArrives)
{
    // Each topic is subscribed at B and posted at A at once after the
    // answer, over and over: without the wait for the node, some posts
    // reach the node before B's subscription does, and go nowhere.
    constexpr int kTopics = 200;
    makeCluster(1);
    FederationSite& a = federatedSite("a", 0);
    FederationSite& b = federatedSite("b", 0, {{"PollHoldSeconds", "0"}});
    ASSERT_TRUE(a.waitUntilConnected());
    ASSERT_TRUE(b.waitUntilConnected());
    DispatcherClient listener(b.port());
    DispatcherClient sender(a.port());
    const std::string listenerToken = listener.authenticate();
    const std::string senderToken = sender.authenticate();

    for (int i = 0; i < kTopics; ++i) {
        const std::string topic = "live." + std::to_string(i);
        ASSERT_EQ(0, listener.subscribe(listenerToken, topic).errorCode()) << topic;
        ASSERT_EQ(0, sender.send(senderToken, topic).errorCode()) << topic;
    }
    ASSERT_TRUE(a.waitForFederation([&](const nlohmann::json& f) { return f.value("published", -1) == kTopics; }))
        << a.federation().dump();
    // A's last post is behind all the others on the one node: once it is
    // at B, nothing earlier is still on its way.
    ASSERT_EQ(0, sender.send(senderToken, "live." + std::to_string(kTopics - 1)).errorCode());
    EXPECT_TRUE(b.waitForFederation([&](const nlohmann::json& f) { return f.value("received", -1) == kTopics + 1; }))
        << b.federation().dump();

    std::multiset<std::string> topics;
    for (;;) {
        SoapReply got = listener.getMessage(listenerToken);
        if (!got.has(kServiceNs, "Response"))
            break;
        topics.insert(got.text(kTypesNs, "Topic"));
    }
    for (int i = 0; i < kTopics - 1; ++i)
        EXPECT_EQ(1u, topics.count("live." + std::to_string(i))) << i;
    EXPECT_EQ(2u, topics.count("live." + std::to_string(kTopics - 1)));
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
