// What a site cannot hand to the cluster yet waits in the link's own
// buffer: before its first connection and while no node answers, sent in
// order once one does; a local send that finds the buffer full waits for
// room as for a listener's full queue.  What comes in faster than it is
// routed waits in the NATS client up to the pending limits.

#include <future>
#include <map>
#include <string>
#include <vector>

#include <nats/nats.h>

#include "DispatcherClient.h"
#include "FederationFixture.h"
#include "LoopbackProxy.h"
#include "MessageEnvelope.h"

namespace relaygate {
namespace testing {
namespace {

using Strings = std::vector<std::string>;

// A site given this URL reaches its node only through the proxy, so a test can cut that site off
// while the node keeps running for the others.
std::string proxied(const LoopbackProxy& proxy)
{
    return "nats://127.0.0.1:" + std::to_string(proxy.port());
}

TEST_F(FederationTest, PostsBeforeTheFirstConnectionAreSentOnceItIsUp)
{
    NatsCluster& cluster = makeCluster(1);
    LoopbackProxy proxy(cluster.clientPort(0));
    proxy.cut();
    FederationSite& b = federatedSite("b", 0);
    auto atB = b.listen({"orders"});
    // B's interest has to be known to the node before A's buffer is released: core NATS keeps
    // nothing for a subscriber that comes later.
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("orders"), 1));
    FederationSite& a = federatedSite("a", 0, {{"FederationServers", proxied(proxy)}});

    ASSERT_EQ(0, a.post("orders", "early", 50));
    // The default of -1 keeps a missing key from passing as a count; the same holds for the zero
    // checks below.
    ASSERT_TRUE(a.waitForFederation([](const nlohmann::json& f) { return f.value("queued", -1) == 50; }))
        << a.federation().dump();
    EXPECT_EQ("connecting", a.federation().value("state", ""));

    proxy.restore();
    ASSERT_TRUE(atB->waitForMessages(50));
    Strings expected;
    for (int i = 1; i <= 50; ++i)
        expected.push_back("early " + std::to_string(i));
    // Comparing the whole list checks order, loss and repeats at once: "early 1" to "early 50",
    // each exactly once.
    EXPECT_EQ(expected, atB->payloads());
    const nlohmann::json fromA = a.federation();
    EXPECT_EQ(50, fromA.value("published", -1));
    EXPECT_EQ(0, fromA.value("dropped", -1));
    EXPECT_EQ(0, fromA.value("queued", -1));
    EXPECT_EQ(0, b.federation().value("lost", -1));
    EXPECT_EQ(0, atB->finish());
}

// After an outage of every node the cluster knows B's subscription only
// once B is back: A's buffer reaches B when A comes back after B (held
// back by the proxy here), or when A waits FederationResendDelayMillis
// (3000 unless set) after its reconnection for the others to come back.
struct OutageCase {
    const char* name;
    bool aBackAfterB;
    const char* resendDelayMillis;   // null: the default
};

class WholeOutageTest : public FederationTest, public ::testing::WithParamInterface<OutageCase> {};

TEST_P(WholeOutageTest, PostsWhileEveryNodeIsDownAreSentWhenTheClusterIsBack)
{
    // A reaches node 0 through the proxy and B sits on node 1, so each message has to cross
    // between the nodes. "before 1" proves that path works before the outage begins.
    const OutageCase& c = GetParam();
    NatsCluster& cluster = makeCluster(2, true, false);
    LoopbackProxy proxy(cluster.clientPort(0));
    std::map<std::string, std::string> keys = {{"FederationServers", proxied(proxy)}};
    // With null the key is left out altogether, so the site runs with its own default.
    if (c.resendDelayMillis != nullptr)
        keys["FederationResendDelayMillis"] = c.resendDelayMillis;
    FederationSite& a = federatedSite("a", 0, keys);
    FederationSite& b = federatedSite("b", 1);
    ASSERT_TRUE(a.waitUntilConnected());
    auto atB = b.listen({"orders"});
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("orders"), 1));
    ASSERT_EQ(0, a.post("orders", "before", 1));
    ASSERT_TRUE(atB->waitForMessages(1));

    cluster.kill(0);
    cluster.kill(1);
    // Posting starts only after A has noticed the loss, so that the 200 messages go to its buffer
    // and not to a connection that is already dead. The queued count then confirms that all of
    // them are there.
    ASSERT_TRUE(a.waitForFederation([](const nlohmann::json& f) { return f.value("state", "") == "reconnecting"; }))
        << a.federation().dump();
    ASSERT_EQ(0, a.post("orders", "during", 200));
    ASSERT_TRUE(a.waitForFederation([](const nlohmann::json& f) { return f.value("queued", -1) == 200; }))
        << a.federation().dump();

    // The cut has to come before the nodes start. Otherwise A could reconnect first and, with a
    // resend delay of 0, send its buffer while node 0 does not yet know B's subscription.
    if (c.aBackAfterB)
        proxy.cut();
    cluster.startAll();
    ASSERT_TRUE(b.waitUntilConnected());
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("orders"), 1));
    if (c.aBackAfterB)
        proxy.restore();
    // 201 is the one message from before the outage plus the 200 buffered ones. The long limit
    // leaves room for the reconnection and for a resend delay of 10000 ms.
    ASSERT_TRUE(atB->waitForMessages(201, std::chrono::seconds(60)));
    Strings expected = {"before 1"};
    for (int i = 1; i <= 200; ++i)
        expected.push_back("during " + std::to_string(i));
    EXPECT_EQ(expected, atB->payloads());
    const nlohmann::json fromA = a.federation();
    EXPECT_EQ(201, fromA.value("published", -1));
    EXPECT_EQ(0, fromA.value("dropped", -1));
    EXPECT_EQ(0, b.federation().value("lost", -1));
    EXPECT_EQ(0, atB->finish());
}

INSTANTIATE_TEST_SUITE_P(Outages, WholeOutageTest,
                         ::testing::Values(OutageCase{"SenderBackLast", true, "0"},
                                           // Far longer than B needs to come back.
                                           OutageCase{"SenderWaitsForTheOthers", false, "10000"},
                                           OutageCase{"SenderWaitsForTheOthersByDefault", false, nullptr}),
                         [](const ::testing::TestParamInfo<OutageCase>& info) { return info.param.name; });

// A send that finds the buffer for the cluster full, with the cluster out
// of reach: held until the link takes the buffer, or until its hold is
// over, when it is dropped there.
struct HeldSendCase {
    const char* name;
    // Kept as text because it goes unchanged into the site's settings.
    const char* sendHoldMillis;
    bool clusterBackDuringTheHold;
};

class HeldSendTest : public FederationTest, public ::testing::WithParamInterface<HeldSendCase> {};

TEST_P(HeldSendTest, ASendFindingTheBufferFullWaitsForRoom)
{
    const HeldSendCase& c = GetParam();
    NatsCluster& cluster = makeCluster(1);
    LoopbackProxy proxy(cluster.clientPort(0));
    FederationSite& b = federatedSite("b", 0);
    auto atB = b.listen({"orders"});
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("orders"), 1));
    FederationSite& a = federatedSite("a", 0,
                                      {{"FederationServers", proxied(proxy)},
                                       {"FederationBufferBytes", "4096"},
                                       {"SendHoldMillis", c.sendHoldMillis}});
    ASSERT_TRUE(a.waitUntilConnected());
    proxy.cut();
    ASSERT_TRUE(a.waitForFederation([](const nlohmann::json& f) { return f.value("state", "") == "reconnecting"; }))
        << a.federation().dump();

    DispatcherClient sender(a.port());
    const std::string token = sender.authenticate();
    const std::string filler(1000, 'x');
    int buffered = 0;
    // Fills the buffer until less than 1200 bytes are left, which is room for the 1000 byte filler
    // and what is wrapped around it. If a message took 1100 bytes, pending would go 0, 1100, 2200,
    // 3300: 2200 + 1200 still fits in 4096, 3300 + 1200 does not, so buffered ends at 3.
    while (a.federation().value("pending", 0) + 1200 <= 4096) {
        ASSERT_EQ(0, sender.send(token, "orders", "<m n=\"" + std::to_string(buffered) + "\">" + filler + "</m>")
                         .errorCode());
        ++buffered;
    }
    // With fewer than two buffered messages the order check further down would have nothing to
    // compare.
    ASSERT_GE(buffered, 2);
    // The send blocks while it is held, so it runs on its own thread with its own client, sharing
    // only the token. The future's destructor waits for the send to return, so the captured
    // references stay valid even when an assertion leaves the test early.
    auto held = std::async(std::launch::async, [&] {
        DispatcherClient other(a.port());
        return other.send(token, "orders", "<m n=\"held\">" + filler + "</m>").errorCode();
    });
    // The proxy may be restored only once the send is known to be held; earlier, the message could
    // find room without ever waiting.
    ASSERT_TRUE(a.waitForFederation([](const nlohmann::json& f) { return f.value("heldSends", -1) == 1; }))
        << a.federation().dump();
    if (c.clusterBackDuringTheHold)
        proxy.restore();
    // Returns only when the hold has ended, so the dropped count read next already includes this
    // send. The sender cannot tell a drop from the answer.
    EXPECT_EQ(0, held.get()) << "answered 0 either way";

    const nlohmann::json fromA = a.federation();
    EXPECT_EQ(c.clusterBackDuringTheHold ? 0 : 1, fromA.value("dropped", -1)) << fromA.dump();
    if (!c.clusterBackDuringTheHold)
        proxy.restore();
    // With 3 buffered messages, 4 arrive if the held one got its room and 3 if it was dropped.
    const std::size_t arriving = static_cast<std::size_t>(buffered) + (c.clusterBackDuringTheHold ? 1 : 0);
    ASSERT_TRUE(atB->waitForMessages(arriving));
    // A closing message marks the end of the stream: a held message that was delivered after all
    // would come as an extra one and break the exact count below.
    ASSERT_EQ(0, sender.send(token, "orders", "<m n=\"last\"/>").errorCode());
    ASSERT_TRUE(atB->waitForMessages(arriving + 1));
    const std::vector<HostMessage> got = atB->messages();
    ASSERT_EQ(arriving + 1, got.size());
    // The closing quote is part of the search, so n="1" does not match n="10".
    for (int i = 0; i < buffered; ++i)
        EXPECT_NE(std::string::npos, got[static_cast<std::size_t>(i)].payload.find("n=\"" + std::to_string(i) + "\""));
    if (c.clusterBackDuringTheHold) {
        // The held message comes right behind the buffered ones: with 3 of those at indexes 0 to
        // 2, it is at index 3.
        EXPECT_NE(std::string::npos, got[arriving - 1].payload.find("n=\"held\""));
    }
    EXPECT_NE(std::string::npos, got.back().payload.find("n=\"last\""));
    EXPECT_EQ(0, atB->finish());
}

INSTANTIATE_TEST_SUITE_P(Holds, HeldSendTest,
                         ::testing::Values(HeldSendCase{"RoomInTime", "60000", true},
                                           HeldSendCase{"HoldOver", "300", false}),
                         [](const ::testing::TestParamInfo<HeldSendCase>& info) { return info.param.name; });

// A burst from the cluster far faster than routing: what the NATS client
// holds beyond its pending limits is dropped and counted, the rest routed.
struct PendingCase {
    const char* name;
    const char* pendingMessages;   // empty: the default
    bool drops;
};

class PendingLimitTest : public FederationTest, public ::testing::WithParamInterface<PendingCase> {};

// The burst is published straight to the node by a bare NATS connection, with no sending site
// whose buffer or holds could slow it down.
TEST_P(PendingLimitTest, ABurstBeyondThePendingLimitIsCountedAsDroppedIn)
{
    const PendingCase& c = GetParam();
    constexpr int kBurst = 3000;
    NatsCluster& cluster = makeCluster(1);
    std::map<std::string, std::string> keys;
    if (*c.pendingMessages != '\0')
        keys["FederationPendingMessages"] = c.pendingMessages;
    FederationSite& b = federatedSite("b", 0, keys);
    auto atB = b.listen({"orders"});
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("orders"), 1));

    {
        natsConnection* raw = nullptr;
        ASSERT_EQ(NATS_OK, natsConnection_ConnectTo(&raw, cluster.url(0).c_str()));
        const std::string subject = subjectOf("orders");
        for (int i = 0; i < kBurst; ++i) {
            service::RoutedMessage message;
            message.topic = "orders";
            message.type = "text";
            // Adding i to a twelve digit number keeps the last group at twelve digits, up to
            // 100000002999 for the last message, so every id is distinct and has the usual UUID
            // shape.
            message.messageId = "00000000-0000-0000-0000-" + std::to_string(100000000000 + i);
            const std::string body = federation::encodeEnvelope(message);
            natsMsg* nats = nullptr;
            ASSERT_EQ(NATS_OK, natsMsg_Create(&nats, subject.c_str(), nullptr, body.data(),
                                              static_cast<int>(body.size())));
            ASSERT_EQ(NATS_OK, natsMsgHeader_Set(nats, "Relaygate-Origin", "00112233445566778899aabbccddeeff"));
            ASSERT_EQ(NATS_OK, natsConnection_PublishMsg(raw, nats));
            // Publishing does not take ownership of the message, so each one is freed here.
            natsMsg_Destroy(nats);
        }
        // Publishing may only fill the client's own buffer. The flush waits for the server's
        // answer, so the whole burst has reached the node before the connection is destroyed.
        ASSERT_EQ(NATS_OK, natsConnection_Flush(raw));
        natsConnection_Destroy(raw);
        // Comes after the connection is destroyed, since it waits, for 5000 ms at most, until the
        // library's threads have ended.
        nats_CloseAndWait(5000);
    }
    // Each message has to end up in one of the two counters, so a sum of 3000 means the burst is
    // fully accounted for and the numbers read next are final.
    ASSERT_TRUE(b.waitForFederation([&](const nlohmann::json& f) {
        return f.value("received", 0) + f.value("droppedIn", 0) == kBurst;
    })) << b.federation().dump();
    const nlohmann::json atSite = b.federation();
    // How many are dropped depends on how fast routing keeps up, so the low limit only asks for
    // more than none.
    if (c.drops) {
        EXPECT_GT(atSite.value("droppedIn", 0), 0) << atSite.dump();
    } else {
        EXPECT_EQ(0, atSite.value("droppedIn", -1)) << atSite.dump();
    }
    // What was counted as received must also get to the listener, whatever share of the burst that
    // is.
    EXPECT_TRUE(atB->waitForMessages(static_cast<std::size_t>(atSite.value("received", 0))));
    EXPECT_EQ(0, atB->finish());
}

// The same burst runs against a limit of one message, where losses are expected, and against the
// default, which has to hold all 3000.
INSTANTIATE_TEST_SUITE_P(Limits, PendingLimitTest,
                         ::testing::Values(PendingCase{"OneMessage", "1", true}, PendingCase{"Default", "", false}),
                         [](const ::testing::TestParamInfo<PendingCase>& info) { return info.param.name; });

}  // namespace
}  // namespace testing
}  // namespace relaygate
