// Messages lost in the cluster are counted by the site that missed them:
// every site numbers what it publishes on a topic, and a receiver counts
// the numbers that never came, per origin, in its status and its log.  A
// site started again, or a subscription ended and made again, is no loss.

#include <map>
#include <string>
#include <vector>

#include "FederationFixture.h"
#include "LoopbackProxy.h"

namespace relaygate {
namespace testing {
namespace {

using Strings = std::vector<std::string>;

TEST_F(FederationTest, MessagesMissedDuringAnOutageAreCountedAsLostPerOrigin)
{
    // B reaches its node only through the proxy, and cannot go round it.
    NatsCluster& cluster = makeCluster(2, true, false);
    LoopbackProxy proxy(cluster.clientPort(1));
    FederationSite& a = federatedSite("a", 0);
    FederationSite& b =
        federatedSite("b", 1, {{"FederationServers", "nats://127.0.0.1:" + std::to_string(proxy.port())}});
    ASSERT_TRUE(a.waitUntilConnected());
    ASSERT_TRUE(b.waitUntilConnected());
    auto atB = b.listen({"orders"});
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("orders"), 1));
    ASSERT_EQ(0, a.post("orders", "before", 1));
    ASSERT_TRUE(atB->waitForMessages(1));

    // B is away, and its interest with it: what A posts now reaches no one.
    proxy.cut();
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("orders"), 0));
    ASSERT_EQ(0, a.post("orders", "gone", 3));
    ASSERT_TRUE(a.waitForFederation([](const nlohmann::json& f) { return f.value("published", -1) == 4; }))
        << a.federation().dump();
    proxy.restore();
    ASSERT_TRUE(b.waitForFederation([](const nlohmann::json& f) {
        return f.value("state", "") == "connected" && f.value("reconnects", -1) == 1;
    })) << b.federation().dump();
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("orders"), 1));
    ASSERT_EQ(0, a.post("orders", "after", 1));
    ASSERT_TRUE(atB->waitForMessages(2));
    EXPECT_EQ((Strings{"before 1", "after 1"}), atB->payloads());
    EXPECT_EQ(3, b.federation().value("lost", -1)) << b.federation().dump();
    const std::string origin = a.siteId();
    ASSERT_FALSE(origin.empty()) << a.log();
    EXPECT_TRUE(b.waitForLog("3 message(s) from site " + origin + " did not arrive")) << b.log();
    EXPECT_EQ(0, a.federation().value("lost", -1)) << "the publisher lost nothing of its own";

    // Not losses: A started again (a new origin, numbering from 1), and a
    // subscription that ended while A posted and was made again.
    ASSERT_EQ(0, a.stop());
    a.start();
    ASSERT_TRUE(a.waitUntilConnected());
    ASSERT_NE(origin, a.siteId());
    ASSERT_EQ(0, a.post("orders", "restarted", 1));
    ASSERT_TRUE(atB->waitForMessages(3));
    EXPECT_EQ(0, atB->finish());
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("orders"), 0));
    ASSERT_EQ(0, a.post("orders", "unwanted", 2));
    ASSERT_TRUE(a.waitForFederation([](const nlohmann::json& f) { return f.value("published", -1) == 3; }))
        << a.federation().dump();
    auto again = b.listen({"orders"});
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("orders"), 1));
    ASSERT_EQ(0, a.post("orders", "wanted", 1));
    ASSERT_TRUE(again->waitForMessages(1));
    EXPECT_EQ((Strings{"wanted 1"}), again->payloads());
    nlohmann::json atBNow = b.federation();
    EXPECT_EQ(3, atBNow.value("lost", -1)) << atBNow.dump();
    EXPECT_EQ(4, atBNow.value("received", -1)) << atBNow.dump();
    EXPECT_EQ(0, again->finish());
}

TEST_F(FederationTest, TheLostEndOfAStreamIsCountedAndWhatWentByBeforeASubscriptionIsNot)
{
    // B reaches its node only through the proxy; the sites say their last
    // numbers often.
    const std::map<std::string, std::string> quick = {{"FederationSequenceAnnounceMillis", "50"}};
    NatsCluster& cluster = makeCluster(2, true, false);
    LoopbackProxy proxy(cluster.clientPort(1));
    FederationSite& a = federatedSite("a", 0, quick);
    std::map<std::string, std::string> keysOfB = quick;
    keysOfB["FederationServers"] = "nats://127.0.0.1:" + std::to_string(proxy.port());
    FederationSite& b = federatedSite("b", 1, keysOfB);
    ASSERT_TRUE(a.waitUntilConnected());
    ASSERT_TRUE(b.waitUntilConnected());
    auto orders = b.listen({"orders"});
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("orders"), 1));
    ASSERT_EQ(0, a.post("orders", "before", 1));
    ASSERT_TRUE(orders->waitForMessages(1));
    // Before B is interested: none of these are B's to miss.
    ASSERT_EQ(0, a.post("later", "unseen", 5));
    ASSERT_TRUE(a.waitForFederation([](const nlohmann::json& f) { return f.value("published", -1) == 6; }))
        << a.federation().dump();
    auto later = b.listen({"later"});
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("later"), 1));

    // The last three of the stream go while B is away; nothing follows.
    proxy.cut();
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("orders"), 0));
    ASSERT_EQ(0, a.post("orders", "gone", 3));
    ASSERT_TRUE(a.waitForFederation([](const nlohmann::json& f) { return f.value("published", -1) == 9; }))
        << a.federation().dump();
    proxy.restore();
    ASSERT_TRUE(b.waitForFederation([](const nlohmann::json& f) { return f.value("lost", -1) >= 3; }))
        << b.federation().dump();
    EXPECT_EQ(3, b.federation().value("lost", -1)) << "later's five were before B's interest";
    const std::string origin = a.siteId();
    ASSERT_FALSE(origin.empty()) << a.log();
    EXPECT_TRUE(b.waitForLog("3 message(s) from site " + origin + " did not arrive")) << b.log();

    // What comes next counts from there: nothing twice.
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("orders"), 1));
    ASSERT_EQ(0, a.post("later", "seen", 1));
    ASSERT_EQ(0, a.post("orders", "after", 1));
    ASSERT_TRUE(later->waitForMessages(1));
    ASSERT_TRUE(orders->waitForMessages(2));
    EXPECT_EQ((Strings{"before 1", "after 1"}), orders->payloads());
    EXPECT_EQ((Strings{"seen 1"}), later->payloads());
    const nlohmann::json atB = b.federation();
    EXPECT_EQ(3, atB.value("lost", -1)) << atB.dump();
    EXPECT_EQ(3, atB.value("received", -1)) << atB.dump();
    EXPECT_EQ(0, a.federation().value("lost", -1));
    EXPECT_EQ(0, orders->finish());
    EXPECT_EQ(0, later->finish());
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
