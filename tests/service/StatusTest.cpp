// GET /status on the service's port.

#include <unistd.h>

#include <gmock/gmock.h>

#include "ServiceFixture.h"

namespace relaygate {
namespace testing {
namespace {

class StatusTest : public ServiceTest {};

TEST_F(StatusTest, ReportsSessionsTopicsAndCountersButNoToken)
{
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
