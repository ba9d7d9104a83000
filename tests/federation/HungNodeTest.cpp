// A node that hangs (SIGSTOP: its sockets stay open, nothing answers) is
// seen by the pings the link sends: a site leaves it for another node
// within the ping bound; one whose pings are slow shows its link stalled
// and the bytes waiting, and goes on when the node does.

#include <chrono>
#include <string>
#include <vector>

#include "FederationFixture.h"

namespace relaygate {
namespace testing {
namespace {

using Strings = std::vector<std::string>;

// A paused node goes on when the scope ends, whatever failed.
class PausedNode {
public:
    PausedNode(NatsCluster& cluster, std::size_t node) : m_cluster(cluster), m_node(node) { m_cluster.pause(m_node); }
    ~PausedNode() { resume(); }
    void resume()
    {
        if (m_paused)
            m_cluster.resume(m_node);
        m_paused = false;
    }

private:
    NatsCluster& m_cluster;
    std::size_t m_node;
    bool m_paused = true;
};

TEST_F(FederationTest, ASiteLeavesAHungNodeForAnotherWithinItsPingBound)
{
    NatsCluster& cluster = makeCluster(2);
    FederationSite& a = federatedSite("a", 0);
    // Four unanswered pings of 100 ms: gone in well under a second, while
    // the waits below allow twenty.
    FederationSite& b =
        federatedSite("b", 1, {{"FederationPingIntervalMillis", "100"}, {"FederationMaxPingsOut", "3"}});
    ASSERT_TRUE(a.waitUntilConnected());
    ASSERT_TRUE(b.waitUntilConnected());
    auto atB = b.listen({"alarms"});
    ASSERT_TRUE(cluster.waitForClientInterest(1, subjectOf("alarms"), 1));
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("alarms"), 1));
    ASSERT_EQ(0, a.post("alarms", "before", 1));
    ASSERT_TRUE(atB->waitForMessages(1));

    const auto paused = std::chrono::steady_clock::now();
    PausedNode hung(cluster, 1);
    ASSERT_TRUE(b.waitForFederation([&](const nlohmann::json& f) {
        return f.value("state", "") == "connected" && f.value("server", "") == cluster.url(0);
    })) << b.federation().dump();
    const auto seen = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - paused);
    RecordProperty("hung_node_left_after_ms", std::to_string(seen.count()));
    EXPECT_GE(b.federation().value("reconnects", -1), 1);

    ASSERT_TRUE(cluster.waitForClientInterest(0, subjectOf("alarms"), 1)) << "B subscribed again at node 0";
    ASSERT_EQ(0, a.post("alarms", "after", 1));
    ASSERT_TRUE(atB->waitForMessages(2));
    EXPECT_EQ((Strings{"before 1", "after 1"}), atB->payloads());
    hung.resume();
    EXPECT_EQ(0, atB->finish());
}

TEST_F(FederationTest, ALinkWhoseNodeHangsShowsItselfStalledWithWhatIsPending)
{
    NatsCluster& cluster = makeCluster(2);
    // Pings too slow to leave the node during the test: the link stays
    // and must say that nothing gets through.
    FederationSite& a = federatedSite("a", 0, {{"FederationPingIntervalMillis", "200"},
                                               {"FederationMaxPingsOut", "100"},
                                               {"FederationBufferBytes", "134217728"}});
    FederationSite& b = federatedSite("b", 1);
    ASSERT_TRUE(a.waitUntilConnected());
    ASSERT_TRUE(b.waitUntilConnected());
    auto atB = b.listen({"bulk"});
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("bulk"), 1));
    ASSERT_EQ(0, a.post("bulk", "first", 1));
    ASSERT_TRUE(atB->waitForMessages(1));

    PausedNode hung(cluster, 0);
    // More than the sockets between A and its node can hold.
    const std::string block(64 * 1024, 'b');
    ASSERT_EQ(0, a.post("bulk", block, 600));
    ASSERT_TRUE(a.waitForFederation([](const nlohmann::json& f) {
        return f.value("state", "") == "stalled" && f.value("pending", 0) > 0;
    })) << a.federation().dump();

    hung.resume();
    ASSERT_TRUE(a.waitForFederation([](const nlohmann::json& f) {
        return f.value("state", "") == "connected" && f.value("pending", -1) == 0 && f.value("queued", -1) == 0;
    })) << a.federation().dump();
    nlohmann::json fromA = a.federation();
    EXPECT_EQ(601, fromA.value("published", -1)) << fromA.dump();
    EXPECT_EQ(0, fromA.value("reconnects", -1)) << "the link never left";
    ASSERT_TRUE(b.waitForFederation([](const nlohmann::json& f) { return f.value("received", -1) == 601; }))
        << b.federation().dump();
    EXPECT_EQ(0, b.federation().value("lost", -1));
    EXPECT_EQ(0, atB->finish());
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
