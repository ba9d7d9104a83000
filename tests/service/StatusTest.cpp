// GET /status on the service's port.

#include <chrono>

#include <unistd.h>

#include <gmock/gmock.h>

#include "ServiceFixture.h"

namespace relaygate {
namespace testing {
namespace {

class StatusTest : public ServiceTest {};

TEST_F(StatusTest, ReportsSessionsTopicsAndCountersButNoToken)
{
    const auto beforeStart = std::chrono::steady_clock::now();
    start({{"PollHoldSeconds", "0"}});
    auto a = client();
    auto b = client();
    std::string ta = a->authenticate();
    std::string tb = b->authenticate();
    ASSERT_EQ(0, a->subscribe(ta, "shared").errorCode());
    ASSERT_EQ(0, b->subscribe(tb, "shared").errorCode());
    ASSERT_EQ(0, b->subscribe(tb, "only-b").errorCode());
    ASSERT_EQ(0, a->send(ta, "shared", "<x/>").errorCode());
    ASSERT_EQ(0, a->send(ta, "only-b", "<y/>").errorCode());
    ASSERT_TRUE(b->getMessage(tb).has(kServiceNs, "Response"));
    ASSERT_EQ("Client", client()->subscribe("bogus", "t").faultCode());

    HttpConnection connection(m_port);
    HttpReply reply = connection.get("/status");
    ASSERT_EQ(200, reply.status);
    EXPECT_THAT(reply.headers["content-type"], ::testing::HasSubstr("application/json"));
    nlohmann::json s = nlohmann::json::parse(reply.body);

    EXPECT_EQ(m_domain, s["domain"]);
    EXPECT_EQ(m_port, s["port"]);
    EXPECT_EQ(m_service->pid(), s["pid"].get<pid_t>());
    EXPECT_EQ(2, s["sessions"]["count"]);
    EXPECT_EQ(nlohmann::json::array({0, 1}), s["sessions"]["queueDepths"]);
    EXPECT_EQ(nlohmann::json::parse(R"([{"topic":"only-b","subscribers":1},{"topic":"shared","subscribers":2}])"),
              s["topics"]);
    EXPECT_EQ(2, s["counters"]["received"]);
    EXPECT_EQ(1, s["counters"]["delivered"]);
    EXPECT_EQ(0, s["counters"]["dropped"]);
    EXPECT_EQ(1, s["counters"]["faults"]);
    for (const std::string& token : {ta, tb}) {
        EXPECT_EQ(std::string::npos, reply.body.find(token));
        EXPECT_EQ(std::string::npos, reply.body.find(token.substr(0, 16))) << "not even part of one";
    }

    // What an operator needs besides: the version, the connections against
    // the limit, the limits in force, and each session on its own.
    EXPECT_EQ(RELAYGATED_VERSION, s["version"]);
    // Whole seconds since this service started, which is less than since the
    // test began to start it.
    ASSERT_TRUE(s["uptimeSeconds"].is_number_unsigned()) << s["uptimeSeconds"];
    const auto sinceStart =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - beforeStart).count();
    EXPECT_LE(s["uptimeSeconds"].get<long long>(), sinceStart);
    EXPECT_EQ(4096, s["connections"]["max"]);
    EXPECT_GE(s["connections"]["open"].get<int>(), 3) << "a, b and this one";
    EXPECT_EQ(0, s["limits"]["pollHoldSeconds"]);
    EXPECT_EQ(1048576, s["limits"]["maxRequestBytes"]);
    EXPECT_EQ(2000, s["limits"]["sendHoldMillis"]);
    ASSERT_EQ(2u, s["sessions"]["list"].size());
    nlohmann::json first = s["sessions"]["list"][0];
    nlohmann::json second = s["sessions"]["list"][1];
    EXPECT_EQ(nlohmann::json::array({"shared"}), first["topics"]);
    EXPECT_EQ(nlohmann::json::array({"only-b", "shared"}), second["topics"]);
    EXPECT_EQ(1, second["queued"]);
    EXPECT_GT(second["queuedBytes"].get<int>(), 0);
    EXPECT_EQ(0, second["heldPolls"]);
}

TEST_F(StatusTest, MetricsAndHealthAreServedBeside)
{
    start({{"PollHoldSeconds", "0"}});
    auto a = client();
    std::string ta = a->authenticate();
    ASSERT_EQ(0, a->subscribe(ta, "m").errorCode());
    ASSERT_EQ(0, a->send(ta, "m", "<x/>").errorCode());

    HttpConnection connection(m_port);
    HttpReply health = connection.get("/healthz");
    EXPECT_EQ(200, health.status);
    EXPECT_EQ("ok\n", health.body);
    HttpReply metrics = connection.get("/metrics");
    ASSERT_EQ(200, metrics.status);
    EXPECT_THAT(metrics.headers["content-type"], ::testing::HasSubstr("text/plain"));
    EXPECT_THAT(metrics.body, ::testing::HasSubstr("\nrelaygated_sessions 1\n"));
    EXPECT_THAT(metrics.body, ::testing::HasSubstr("\nrelaygated_messages_received_total 1\n"));
    EXPECT_THAT(metrics.body, ::testing::HasSubstr("# TYPE relaygated_messages_dropped_total counter\n"));
    EXPECT_THAT(metrics.body, ::testing::HasSubstr("relaygated_info{version=\"" RELAYGATED_VERSION "\",domain=\"" +
                                                       m_domain + "\"} 1\n"));
}

// A HEAD gets its GET's head and no body, so a probe that uses HEAD (curl
// -I, a load balancer) works and the connection goes on serving.
TEST_F(StatusTest, HeadIsAnsweredAsGetWithoutABody)
{
    start();
    struct Case {
        const char* path;
        int status;
        const char* type;
    };
    const Case cases[] = {
        {"/healthz", 200, "text/plain"},
        {"/status", 200, "application/json"},
        {"/metrics", 200, "text/plain; version=0.0.4"},
        {"/healthz?probe=1", 200, "text/plain"},
        {"/no-such-page", 404, "text/plain"},
    };
    HttpConnection connection(m_port);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        HttpReply head = connection.head(c.path);
        ASSERT_TRUE(head.received) << head.error;
        HttpReply get = connection.get(c.path);
        ASSERT_TRUE(get.received) << get.error << ": bytes of the HEAD's answer were taken for the GET's";
        EXPECT_EQ(c.status, head.status);
        EXPECT_EQ(c.status, get.status);
        EXPECT_EQ(c.type, head.headers["content-type"]);
        EXPECT_EQ(get.headers["content-type"], head.headers["content-type"]);
        EXPECT_GT(std::stoul(head.headers["content-length"]), 0u);
    }
    // Bodies that do not change between two requests have the same length.
    EXPECT_EQ("3", connection.head("/healthz").headers["content-length"]);
    HttpReply after = connection.get("/healthz");
    ASSERT_TRUE(after.received) << after.error;
    EXPECT_EQ("ok\n", after.body);
    EXPECT_FALSE(connection.closedByPeer(std::chrono::milliseconds(0)));
}

TEST_F(StatusTest, HugeAndManyTopicsKeepTheReportSmall)
{
    start({{"MaxTopicsPerSession", "2000"}});
    auto session = client();
    std::string token = session->authenticate();
    ASSERT_EQ(0, session->subscribe(token, std::string(4000, 'h')).errorCode());
    for (int i = 0; i < 1200; ++i)
        ASSERT_EQ(0, session->subscribe(token, "t" + std::to_string(i)).errorCode());
    HttpConnection connection(m_port);
    HttpReply reply = connection.get("/status");
    ASSERT_EQ(200, reply.status);
    nlohmann::json s = nlohmann::json::parse(reply.body);
    EXPECT_EQ(true, s["truncated"]);
    EXPECT_EQ(1000u, s["topics"].size());
    const nlohmann::json& own = s["sessions"]["list"][0];
    EXPECT_EQ(32u, own["topics"].size());
    EXPECT_EQ(1201, own["topicCount"]);
    EXPECT_EQ(1201 - 32, own["topicsLeftOut"]);
    for (const auto& topic : s["topics"])
        EXPECT_LE(topic["topic"].get<std::string>().size(), 259u);
    EXPECT_LT(reply.body.size(), 200u * 1024);
}

TEST_F(StatusTest, ManySessionsWithManyLongTopicsKeepTheReportBounded)
{
    constexpr int kSessions = 1100;
    constexpr int kTopicalSessions = 140;
    constexpr int kTopicsEach = 40;
    start();
    // Sessions are not tied to a connection: one client begins them all.
    auto driver = client();
    std::vector<std::string> tokens;
    for (int i = 0; i < kSessions; ++i)
        tokens.push_back(driver->authenticate());
    for (int i = 0; i < kTopicalSessions; ++i) {
        for (int t = 0; t < kTopicsEach; ++t) {
            const std::string topic = std::to_string(i) + "/" + std::to_string(t) + "/" + std::string(240, 'n');
            ASSERT_EQ(0, driver->subscribe(tokens[i], topic).errorCode());
        }
    }

    HttpConnection connection(m_port);
    HttpReply reply = connection.get("/status");
    ASSERT_EQ(200, reply.status);
    nlohmann::json s = nlohmann::json::parse(reply.body);
    EXPECT_EQ(true, s["truncated"]);
    EXPECT_EQ(kSessions, s["sessions"]["count"]);
    EXPECT_EQ(1000u, s["sessions"]["queueDepths"].size());
    EXPECT_EQ(1000u, s["sessions"]["list"].size());
    std::size_t nameBytes = 0;
    std::size_t listed = 0;
    for (int i = 0; i < kTopicalSessions; ++i) {
        const nlohmann::json& entry = s["sessions"]["list"][i];
        EXPECT_EQ(kTopicsEach, entry["topicCount"]);
        EXPECT_LE(entry["topics"].size(), 32u);
        EXPECT_EQ(entry["topicCount"].get<std::size_t>(),
                  entry["topics"].size() + entry["topicsLeftOut"].get<std::size_t>());
        for (const auto& topic : entry["topics"])
            nameBytes += topic.get<std::string>().size();
        listed += entry["topics"].size();
    }
    // 5.6 MB of names without the bounds.
    EXPECT_GT(listed, 0u);
    EXPECT_LE(nameBytes, 1u << 20);
    EXPECT_LT(reply.body.size(), 2u << 20) << "the report grew with what clients subscribed";
}

TEST_F(StatusTest, TopicThatIsNotUtf8IsReportedWithoutBreakingTheDocument)
{
    start();
    auto session = client();
    std::string token = session->authenticate();
    ASSERT_EQ(0, session->subscribe(token, "bad\xc3").errorCode());
    nlohmann::json s = status();
    ASSERT_EQ(1u, s["topics"].size());
    EXPECT_EQ(1, s["topics"][0]["subscribers"]);
    EXPECT_EQ(0u, s["topics"][0]["topic"].get<std::string>().find("bad"));
}

TEST_F(StatusTest, OtherPathsAreNotFoundAndTheConnectionKeepsServing)
{
    start();
    HttpConnection connection(m_port);
    for (const char* path : {"/", "/status/", "/Relaygate", "/statusx", "/../status"}) {
        SCOPED_TRACE(path);
        HttpReply reply = connection.get(path);
        ASSERT_TRUE(reply.received) << reply.error;
        EXPECT_EQ(404, reply.status);
    }
    EXPECT_EQ(200, connection.get("/status?verbose=1").status);
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
