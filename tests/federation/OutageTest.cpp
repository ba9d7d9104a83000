// What a site posts while the network to its node is down waits in the
// link's buffer and goes out once the link is back; what does not fit
// is counted as dropped, never delivered late and never delivered twice.

#include <string>
#include <vector>

#include "FederationFixture.h"
#include "LoopbackProxy.h"

namespace relaygate {
namespace testing {
namespace {

using Strings = std::vector<std::string>;

TEST_F(FederationTest, PostsDuringAnOutageAreBufferedUpToTheBound)
{
    // Without advertising, A knows only the proxy and cannot go round it.
    NatsCluster& cluster = makeCluster(2, true, false);
    LoopbackProxy proxy(cluster.clientPort(0));
    FederationSite& a = federatedSite("a", 0,
                                      {{"FederationServers", "nats://127.0.0.1:" + std::to_string(proxy.port())},
                                       {"FederationBufferBytes", "4096"}});
    FederationSite& b = federatedSite("b", 1);
    ASSERT_TRUE(a.waitUntilConnected());
    auto atB = b.listen({"orders"});
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("orders"), 1));

    proxy.cut();
    ASSERT_TRUE(a.waitForFederation([](const nlohmann::json& f) { return f.value("state", "") == "reconnecting"; }))
        << a.federation().dump();
    ASSERT_EQ(0, a.post("orders", "held", 3)) << "local posting goes on";
    ASSERT_EQ(0, a.post("orders", std::string(8000, 'w'), 1)) << "larger than the whole buffer";
    // Held in the link's own buffer, not handed to the NATS client yet.
    ASSERT_TRUE(a.waitForFederation([](const nlohmann::json& f) {
        return f.value("queued", -1) == 3 && f.value("published", -1) == 0 && f.value("dropped", -1) == 1;
    })) << a.federation().dump();

    proxy.restore();
    ASSERT_TRUE(a.waitForFederation([](const nlohmann::json& f) {
        return f.value("state", "") == "connected" && f.value("reconnects", -1) == 1;
    })) << a.federation().dump();
    ASSERT_TRUE(atB->waitForMessages(3));
    ASSERT_EQ(0, a.post("orders", "after", 1));
    ASSERT_TRUE(atB->waitForMessages(4));
    EXPECT_EQ((Strings{"held 1", "held 2", "held 3", "after 1"}), atB->payloads());
    nlohmann::json fromA = a.federation();
    EXPECT_EQ(4, fromA.value("published", -1));
    EXPECT_EQ(1, fromA.value("dropped", -1));
    EXPECT_EQ(0, b.federation().value("duplicates", -1));
    EXPECT_EQ(0, atB->finish());
}

TEST_F(FederationTest, AConnectionTheClientGaveUpIsRenewedWithItsSubscriptions)
{
    NatsCluster& cluster = makeCluster(2, true, false);
    LoopbackProxy proxy(cluster.clientPort(0));
    FederationSite& a = federatedSite("a", 1);
    FederationSite& b =
        federatedSite("b", 0, {{"FederationServers", "nats://127.0.0.1:" + std::to_string(proxy.port())}});
    ASSERT_TRUE(a.waitUntilConnected());
    ASSERT_TRUE(b.waitUntilConnected());
    const Strings topics = {"orders", "alarms"};
    auto atB = b.listen(topics);
    for (const std::string& topic : topics)
        ASSERT_TRUE(cluster.waitForInterest(1, subjectOf(topic), 1)) << topic;
    ASSERT_EQ(0, a.post("orders", "before", 1));
    ASSERT_TRUE(atB->waitForMessages(1));

    // A server error the NATS client has no answer for: it closes the
    // connection for good, and the link starts a new one.
    proxy.sendToClients("-ERR 'Unexpected Trouble'\r\n");
    ASSERT_TRUE(b.waitForFederation([](const nlohmann::json& f) {
        return f.value("state", "") == "connected" && f.value("reconnects", -1) == 1;
    })) << b.federation().dump();
    // The old connection is gone, so the interest seen is the new one's.
    ASSERT_TRUE(cluster.waitForConnections(0, 1));
    for (const std::string& topic : topics) {
        ASSERT_TRUE(cluster.waitForInterest(0, subjectOf(topic), 1)) << topic;
        ASSERT_TRUE(cluster.waitForInterest(1, subjectOf(topic), 1)) << topic;
    }
    EXPECT_EQ(2, b.federation().value("subscriptions", -1));

    ASSERT_EQ(0, a.post("orders", "after", 1));
    ASSERT_EQ(0, a.post("alarms", "after", 1));
    ASSERT_TRUE(atB->waitForMessages(3));
    EXPECT_EQ((Strings{"before 1", "after 1", "after 1"}), atB->payloads());
    EXPECT_EQ(0, atB->finish());
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
