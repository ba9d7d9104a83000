// A site that had to leave its first server goes back to it once it takes
// connections again, and loses nothing on the way: what it posts and what
// is posted to it while it moves arrives once each.

#include <atomic>
#include <future>
#include <map>
#include <string>
#include <vector>

#include "DispatcherClient.h"
#include "FederationFixture.h"

namespace relaygate {
namespace testing {
namespace {

// Posts "<m n=...>" from 0 on until told to stop; how many it posted.
// Without a MessageId: only the link can tell a second copy.
int postUntil(unsigned short port, const std::string& topic, const std::atomic<bool>& stop)
{
    DispatcherClient client(port);
    WireMessage message;
    message.token = client.authenticate();
    message.topic = topic;
    message.messageId.clear();
    message.hasPayload = true;
    int n = 0;
    while (!stop) {
        message.payloadMarkup = "<m n=\"" + std::to_string(n) + "\"/>";
        if (client.send(message).errorCode() != 0)
            return -1;
        ++n;
    }
    return n;
}

// How often each number came.
std::map<int, int> numbersOf(const std::vector<std::string>& payloads)
{
    std::map<int, int> seen;
    for (const std::string& payload : payloads) {
        const std::size_t at = payload.find("n=\"");
        if (at != std::string::npos)
            ++seen[std::stoi(payload.substr(at + 3))];
    }
    return seen;
}

bool onServer(const nlohmann::json& federation, unsigned short port)
{
    const std::string server = federation.value("server", "");
    return federation.value("state", "") == "connected" &&
           server.size() > 6 && server.compare(server.size() - 6, 6, ":" + std::to_string(port)) == 0;
}

TEST_F(FederationTest, ASiteGoesBackToItsFirstServerLosingNothingOnTheWay)
{
    NatsCluster& cluster = makeCluster(2);
    // A's move to node 1 when node 0 dies is no outage of every node: what
    // A sends goes at once, however long its resend delay.
    FederationSite& a =
        federatedSite("a", 0, {{"FederationFailBackMillis", "100"}, {"FederationResendDelayMillis", "600000"}});
    FederationSite& b = federatedSite("b", 1);
    ASSERT_TRUE(a.waitUntilConnected());
    ASSERT_TRUE(b.waitUntilConnected());
    auto atA = a.listen({"to-a"});
    auto atB = b.listen({"to-b"});
    ASSERT_TRUE(cluster.waitForInterest(1, subjectOf("to-a"), 1));
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("to-b"), 1));

    cluster.kill(0);
    ASSERT_TRUE(a.waitForFederation([&](const nlohmann::json& f) { return onServer(f, cluster.clientPort(1)); }))
        << a.federation().dump();
    ASSERT_TRUE(cluster.waitForInterest(1, subjectOf("to-a"), 1));

    // Traffic both ways while A moves back.
    std::atomic<bool> stop{false};
    auto toA = std::async(std::launch::async, [&] { return postUntil(b.port(), "to-a", stop); });
    auto toB = std::async(std::launch::async, [&] { return postUntil(a.port(), "to-b", stop); });
    cluster.start(0);
    const bool movedBack = a.waitForFederation([&](const nlohmann::json& f) {
        return f.value("failBacks", -1) == 1 && onServer(f, cluster.clientPort(0));
    });
    // The old connection drains; the posts go on a little after it.
    const bool drained = cluster.waitForConnections(1, 1);
    stop = true;
    const int sentToA = toA.get();
    const int sentToB = toB.get();
    ASSERT_TRUE(movedBack) << a.federation().dump();
    ASSERT_TRUE(drained) << "B's connection only";
    ASSERT_GT(sentToA, 0);
    ASSERT_GT(sentToB, 0);

    ASSERT_TRUE(atA->waitForMessages(static_cast<std::size_t>(sentToA))) << a.federation().dump();
    ASSERT_TRUE(atB->waitForMessages(static_cast<std::size_t>(sentToB))) << b.federation().dump();
    for (auto [host, sent] : {std::make_pair(atA.get(), sentToA), std::make_pair(atB.get(), sentToB)}) {
        const std::map<int, int> seen = numbersOf(host->payloads());
        EXPECT_EQ(static_cast<std::size_t>(sent), seen.size());
        for (int n = 0; n < sent; ++n) {
            auto it = seen.find(n);
            EXPECT_TRUE(it != seen.end() && it->second == 1) << "message " << n << " of " << sent;
        }
    }
    EXPECT_EQ(0, a.federation().value("lost", -1)) << a.federation().dump();
    EXPECT_EQ(0, b.federation().value("lost", -1)) << b.federation().dump();
    EXPECT_EQ(0, a.federation().value("dropped", -1));
    EXPECT_EQ(0, atA->finish());
    EXPECT_EQ(0, atB->finish());
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
