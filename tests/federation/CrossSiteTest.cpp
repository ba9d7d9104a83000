// Sites on a three-node NATS cluster, each as on a machine of its own:
// what one site's hosts post reaches every other site's listeners once,
// interest follows the local subscriptions, and a site whose node dies
// carries on through another node.

#include <string>
#include <vector>

#include "FederationFixture.h"
#include "HttpGet.h"

namespace relaygate {
namespace testing {
namespace {

using Strings = std::vector<std::string>;

TEST_F(FederationTest, PostAtOneSiteReachesEveryListenerOnce)
{
    NatsCluster& cluster = makeCluster(3);
    FederationSite& a = federatedSite("a", 0);
    FederationSite& b = federatedSite("b", 1);
    FederationSite& c = federatedSite("c", 2);
    for (FederationSite* site : {&a, &b, &c})
        ASSERT_TRUE(site->waitUntilConnected()) << site->name();

    auto atA = a.listen({"alarms"});
    auto atB = b.listen({"alarms"});
    auto atC = c.listen({"alarms"});
    // A's own listener is served by A, not by the cluster: node 0 carries
    // A's subscription and the routes to B and C.
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("alarms"), 3));

    ASSERT_EQ(0, a.post("alarms", "alarm", 3));
    for (auto* host : {atA.get(), atB.get(), atC.get()})
        ASSERT_TRUE(host->waitForMessages(3));
    // One more afterwards: a copy of the first three coming back to A, or
    // twice to B or C, would have come before it.
    ASSERT_EQ(0, a.post("alarms", "late", 1));
    for (auto* host : {atA.get(), atB.get(), atC.get()}) {
        ASSERT_TRUE(host->waitForMessages(4));
        EXPECT_EQ((Strings{"alarm 1", "alarm 2", "alarm 3", "late 1"}), host->payloads());
    }

    nlohmann::json fromA = a.federation();
    EXPECT_EQ(4, fromA.value("published", -1));
    EXPECT_EQ(0, fromA.value("received", -1));
    EXPECT_EQ(0, fromA.value("echoes", -1)) << "no-echo keeps A's own messages away from it";
    for (FederationSite* site : {&b, &c}) {
        nlohmann::json federation = site->federation();
        EXPECT_EQ(4, federation.value("received", -1)) << site->name();
        EXPECT_EQ(0, federation.value("published", -1)) << site->name();
        EXPECT_EQ(0, federation.value("duplicates", -1)) << site->name();
        EXPECT_EQ(0, federation.value("dropped", -1)) << site->name();
    }
    // The operator's series carry the federation's figures too.
    std::string metrics;
    std::string error;
    ASSERT_TRUE(httpGet(b.port(), "/metrics", metrics, error)) << error;
    for (const char* line : {"relaygated_federation_received_total 4\n", "relaygated_federation_lost 0\n",
                             "relaygated_federation_duplicates_total 0\n", "relaygated_federation_echoes_total 0\n",
                             "relaygated_federation_state{state=\"connected\"} 1\n"})
        EXPECT_NE(std::string::npos, metrics.find(line)) << line << "in:\n" << metrics;
    for (auto* host : {atA.get(), atB.get(), atC.get()})
        EXPECT_EQ(0, host->finish());
}

TEST_F(FederationTest, AListenerKnownOnlyByItsHeldPollGetsEachMessageOnce)
{
    // With SendHoldMillis 0 a session counts as listening only while its
    // poll is held, and the message that comes wakes that poll.
    NatsCluster& cluster = makeCluster(1);
    FederationSite& a = federatedSite("a", 0);
    FederationSite& b = federatedSite("b", 0, {{"SendHoldMillis", "0"}});
    auto atB = b.listen({"orders"});
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("orders"), 1));
    Strings expected;
    for (int i = 1; i <= 5; ++i) {
        ASSERT_EQ(0, a.post("orders", "one", 1));
        expected.push_back("one 1");
        ASSERT_TRUE(atB->waitForMessages(expected.size()));
    }
    // Behind any second copy of the others.
    ASSERT_EQ(0, a.post("orders", "last", 1));
    expected.push_back("last 1");
    ASSERT_TRUE(atB->waitForMessages(expected.size()));
    EXPECT_EQ(expected, atB->payloads());
    EXPECT_EQ(6, b.federation().value("received", -1));
    EXPECT_EQ(0, atB->finish());
}

TEST_F(FederationTest, HeaderFieldsAndPayloadsTravelUnchanged)
{
    NatsCluster& cluster = makeCluster(2);
    FederationSite& a = federatedSite("a", 0);
    FederationSite& b = federatedSite("b", 1);
    ASSERT_TRUE(a.waitUntilConnected());
    auto atB = b.listen({"orders"});
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("orders"), 1));

    const std::string session = "5b1f8c8e-4a53-4e0c-9d3f-1f0c2b6a7e11";
    ASSERT_EQ(0, a.post("orders", "two cups", 1, {"order.created", "orders.replies", session, "1"}));
    ASSERT_EQ(0, a.post("orders", "<order id=\"7\"><item>tea &amp; cake</item></order>", 1,
                        {"order.xml", "", session, "0"}));
    ASSERT_TRUE(atB->waitForMessages(2));
    std::vector<HostMessage> got = atB->messages();
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ("orders", got[0].topic);
    EXPECT_EQ("two cups 1", got[0].payload);
    EXPECT_EQ("text", got[0].fields.value("payloadKind", ""));
    EXPECT_EQ("order.created", got[0].fields.value("type", ""));
    EXPECT_EQ("orders.replies", got[0].fields.value("replyTopic", ""));
    EXPECT_EQ(session, got[0].fields.value("sessionId", ""));
    EXPECT_EQ(1, got[0].fields.value("deliveryMode", -1));
    EXPECT_EQ("xml", got[1].fields.value("payloadKind", ""));
    EXPECT_EQ("<order id=\"7\"><item>tea &amp; cake</item></order>", got[1].payload);
    EXPECT_EQ("order.xml", got[1].fields.value("type", ""));
    EXPECT_EQ("", got[1].fields.value("replyTopic", "missing"));
    EXPECT_EQ(0, atB->finish());
}

TEST_F(FederationTest, AwkwardTopicsCrossSitesExactly)
{
    NatsCluster& cluster = makeCluster(2);
    FederationSite& a = federatedSite("a", 0);
    FederationSite& b = federatedSite("b", 1);
    ASSERT_TRUE(a.waitUntilConnected());
    const Strings topics = {"plant.north", "two words", "*", ">", "a.*.>", "~7E", "K\xC3\xBChlung \xF0\x9F\x94\xA5",
                            std::string(2000, 'x') /* hashed subject */};
    auto atB = b.listen(topics);
    for (const std::string& topic : topics)
        ASSERT_TRUE(cluster.waitForInterest(0, subjectOf(topic), 1)) << topic;

    for (const std::string& topic : topics)
        ASSERT_EQ(0, a.post(topic, "on", 1)) << topic;
    ASSERT_TRUE(atB->waitForMessages(topics.size()));
    std::vector<HostMessage> got = atB->messages();
    ASSERT_EQ(topics.size(), got.size());
    for (std::size_t i = 0; i < topics.size(); ++i)
        EXPECT_EQ(topics[i], got[i].topic) << i;
    EXPECT_EQ(0, atB->finish());
}

TEST_F(FederationTest, InterestFollowsLocalSubscriptions)
{
    NatsCluster& cluster = makeCluster(3);
    FederationSite& a = federatedSite("a", 0);
    FederationSite& b = federatedSite("b", 1);
    FederationSite& c = federatedSite("c", 2);
    ASSERT_TRUE(a.waitUntilConnected());

    auto sharedAtB = b.listen({"shared"});
    auto lonelyAtC = c.listen({"lonely", "shared"});
    ASSERT_TRUE(b.waitForFederation([](const nlohmann::json& f) { return f.value("subscriptions", -1) == 1; }));
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("shared"), 2));
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("lonely"), 1)) << "only C asked for it";

    ASSERT_EQ(0, a.post("lonely", "lonely", 1));
    ASSERT_EQ(0, a.post("shared", "shared", 1));
    ASSERT_TRUE(sharedAtB->waitForMessages(1));
    ASSERT_TRUE(lonelyAtC->waitForMessages(2));
    EXPECT_EQ((Strings{"shared 1"}), sharedAtB->payloads());
    EXPECT_EQ(1, b.federation().value("received", -1)) << "the topic B does not subscribe never reached it";

    // The last local subscriber leaves: B drops its interest in the cluster.
    EXPECT_EQ(0, sharedAtB->finish());
    ASSERT_TRUE(b.waitForFederation([](const nlohmann::json& f) { return f.value("subscriptions", -1) == 0; }));
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("shared"), 1)) << "only C's interest is left";
    ASSERT_EQ(0, a.post("shared", "after", 1));
    ASSERT_TRUE(lonelyAtC->waitForMessages(3));
    EXPECT_EQ(1, b.federation().value("received", -1));
    EXPECT_EQ((Strings{"lonely 1", "shared 1", "after 1"}), lonelyAtC->payloads());
    EXPECT_EQ(0, lonelyAtC->finish());
}

TEST_F(FederationTest, InterestEndsWithAnUnsubscribedTopicAndWithAnExpiredSession)
{
    NatsCluster& cluster = makeCluster(2);
    FederationSite& a = federatedSite("a", 0);
    FederationSite& b = federatedSite("b", 1, {{"SessionIdleSeconds", "1"}});
    ASSERT_TRUE(a.waitUntilConnected());
    auto atB = b.listen({"kept", "dropped"});
    auto vanishing = b.listen({"orphan"});
    for (const char* topic : {"kept", "dropped", "orphan"})
        ASSERT_TRUE(cluster.waitForInterest(0, subjectOf(topic), 1)) << topic;
    ASSERT_TRUE(b.waitForFederation([](const nlohmann::json& f) { return f.value("subscriptions", -1) == 3; }));

    // One topic of a session that goes on.
    EXPECT_EQ(0, atB->unsubscribe("dropped"));
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("dropped"), 0));
    // A host that dies without a word: its session expires, and with it
    // the interest.
    vanishing->process().kill9();
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("orphan"), 0));
    ASSERT_TRUE(b.waitForFederation([](const nlohmann::json& f) { return f.value("subscriptions", -1) == 1; }));
    EXPECT_EQ(1u, cluster.interestIn(0, subjectOf("kept")));

    ASSERT_EQ(0, a.post("dropped", "not for B", 1));
    ASSERT_EQ(0, a.post("orphan", "not for B", 1));
    ASSERT_EQ(0, a.post("kept", "for B", 1));
    ASSERT_TRUE(atB->waitForMessages(1));
    EXPECT_EQ((Strings{"for B 1"}), atB->payloads());
    EXPECT_EQ(1, b.federation().value("received", -1));
    EXPECT_EQ(0, atB->finish());
}

TEST_F(FederationTest, SiteWhoseNodeDiesReconnectsElsewhere)
{
    NatsCluster& cluster = makeCluster(3);
    FederationSite& a = federatedSite("a", 0);
    FederationSite& b = federatedSite("b", 1);
    FederationSite& c = federatedSite("c", 2);
    ASSERT_TRUE(a.waitUntilConnected());
    auto atB = b.listen({"orders"});
    auto atC = c.listen({"orders"});
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("orders"), 2));
    ASSERT_EQ(0, a.post("orders", "before", 1));
    ASSERT_TRUE(atB->waitForMessages(1));
    ASSERT_TRUE(atC->waitForMessages(1));
    EXPECT_EQ(cluster.url(1), b.federation().value("server", ""));

    cluster.kill(1);
    ASSERT_TRUE(b.waitForFederation([&](const nlohmann::json& f) {
        return f.value("state", "") == "connected" && f.value("reconnects", 0) >= 1 &&
               f.value("server", "") != cluster.url(1) && !f.value("server", "").empty();
    })) << b.federation().dump();
    // B's subscription came along to its new node and reached node 0.
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("orders"), 2));

    ASSERT_EQ(0, a.post("orders", "after", 2));
    ASSERT_TRUE(atB->waitForMessages(3));
    ASSERT_TRUE(atC->waitForMessages(3));
    ASSERT_EQ(0, a.post("orders", "last", 1));
    for (auto* host : {atB.get(), atC.get()}) {
        ASSERT_TRUE(host->waitForMessages(4));
        EXPECT_EQ((Strings{"before 1", "after 1", "after 2", "last 1"}), host->payloads());
    }
    EXPECT_EQ(0, b.federation().value("duplicates", -1));
    EXPECT_EQ(0, atB->finish());
    EXPECT_EQ(0, atC->finish());
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
