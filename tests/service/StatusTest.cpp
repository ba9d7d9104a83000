// GET /status on the service's port.

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <tuple>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>

#include "ServiceFixture.h"

namespace relaygate {
namespace testing {
namespace {

// Checks what the service reports about itself over HTTP: the JSON of /status, the text of
// /metrics and the answer of /healthz. A test starts the service with its own settings, makes a
// known amount of traffic through clients, then reads the reports over an HttpConnection and
// compares them with figures worked out by hand. start() comes first, since clients and
// connections need a running service. The exact counts hold only while nothing but the test's own
// calls reaches that service, so an added call can change figures checked much further down.
class StatusTest : public ServiceTest {};

TEST_F(StatusTest, ReportsSessionsTopicsAndCountersButNoToken)
{
    // Taken before start() so that the span measured from here cannot be shorter than the
    // service's own uptime.
    const auto beforeStart = std::chrono::steady_clock::now();
    start({{"PollHoldSeconds", "0"}});
    auto a = client();
    auto b = client();
    std::string ta = a->authenticate();
    std::string tb = b->authenticate();
    ASSERT_EQ(0, a->subscribe(ta, "shared").errorCode());
    ASSERT_EQ(0, b->subscribe(tb, "shared").errorCode());
    ASSERT_EQ(0, b->subscribe(tb, "only-b").errorCode());
    // A sender gets no copy of its own message: a is subscribed to shared too, yet its queue depth
    // is 0 below. b is due both messages, takes one with getMessage and keeps one, which gives the
    // depths 0 and 1.
    ASSERT_EQ(0, a->send(ta, "shared", "<x/>").errorCode());
    ASSERT_EQ(0, a->send(ta, "only-b", "<y/>").errorCode());
    ASSERT_TRUE(b->getMessage(tb).has(kServiceNs, "Response"));
    // The one fault that the counter must show: no session has this token.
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
    // JSON arrays compare in order, so this also fixes the order of the sessions: a, which
    // authenticated first, then b.
    EXPECT_EQ(nlohmann::json::array({0, 1}), s["sessions"]["queueDepths"]);
    EXPECT_EQ(nlohmann::json::parse(R"([{"topic":"only-b","subscribers":1},{"topic":"shared","subscribers":2}])"),
              s["topics"]);
    // Two sends were accepted, b fetched one message, the other is still queued rather than
    // dropped, and the bogus token made one fault.
    EXPECT_EQ(2, s["counters"]["received"]);
    EXPECT_EQ(1, s["counters"]["delivered"]);
    EXPECT_EQ(0, s["counters"]["dropped"]);
    EXPECT_EQ(1, s["counters"]["faults"]);
    for (const std::string& token : {ta, tb}) {
        EXPECT_EQ(std::string::npos, reply.body.find(token));
        // The whole token being absent would not rule out a shortened one, so its first 16
        // characters are looked for as well.
        EXPECT_EQ(std::string::npos, reply.body.find(token.substr(0, 16))) << "not even part of one";
    }

    // What an operator needs besides: the version, the connections against
    // the limit, the limits in force, and each session on its own.
    EXPECT_EQ(RELAYGATED_VERSION, s["version"]);
    // Whole seconds since this service started, which is less than since the
    // test began to start it.
    ASSERT_TRUE(s["uptimeSeconds"].is_number_unsigned()) << s["uptimeSeconds"];
    // Both figures are cut to whole seconds, and this one spans a longer time, so it can equal the
    // uptime but not fall below it.
    const auto sinceStart =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - beforeStart).count();
    EXPECT_LE(s["uptimeSeconds"].get<long long>(), sinceStart);
    // Of the limits checked here the test sets only PollHoldSeconds; the others are the values in
    // force when start() is not given them, so a changed default shows up here.
    EXPECT_EQ(4096, s["connections"]["max"]);
    // A lower bound, because the short-lived client that sent the bogus token may or may not still
    // be counted.
    EXPECT_GE(s["connections"]["open"].get<int>(), 3) << "a, b and this one";
    EXPECT_EQ(0, s["limits"]["pollHoldSeconds"]);
    EXPECT_EQ(1048576, s["limits"]["maxRequestBytes"]);
    EXPECT_EQ(2000, s["limits"]["sendHoldMillis"]);
    ASSERT_EQ(2u, s["sessions"]["list"].size());
    nlohmann::json first = s["sessions"]["list"][0];
    nlohmann::json second = s["sessions"]["list"][1];
    EXPECT_EQ(nlohmann::json::array({"shared"}), first["topics"]);
    // Names come sorted and not in the order of subscribing: b subscribed to shared first.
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

    // The health check and the metrics share one connection, so the second request also shows that
    // the first left it usable.
    HttpConnection connection(m_port);
    HttpReply health = connection.get("/healthz");
    EXPECT_EQ(200, health.status);
    EXPECT_EQ("ok\n", health.body);
    HttpReply metrics = connection.get("/metrics");
    ASSERT_EQ(200, metrics.status);
    EXPECT_THAT(metrics.headers["content-type"], ::testing::HasSubstr("text/plain"));
    // The newline on both sides makes this match a whole line: a value of 10 would not pass for 1.
    EXPECT_THAT(metrics.body, ::testing::HasSubstr("\nrelaygated_sessions 1\n"));
    EXPECT_THAT(metrics.body, ::testing::HasSubstr("\nrelaygated_messages_received_total 1\n"));
    EXPECT_THAT(metrics.body, ::testing::HasSubstr("# TYPE relaygated_messages_dropped_total counter\n"));
    // The literals around RELAYGATED_VERSION are joined by the preprocessor's adjacent-string
    // rule, so the macro has to expand to a string literal.
    EXPECT_THAT(metrics.body, ::testing::HasSubstr("relaygated_info{version=\"" RELAYGATED_VERSION "\",domain=\"" +
                                                       m_domain + "\"} 1\n"));
}

// Each topic's messages taken in and dropped, whether or not it has a
// subscriber now; a drop counts against the topic of the message dropped.
TEST_F(StatusTest, CountsMessagesRoutedAndDroppedPerTopic)
{
    // Nobody polls in this test, so a's queue of two only changes by sends that push out its
    // oldest message, and the drops can be counted exactly.
    start({{"QueueLimit", "2"}, {"PollHoldSeconds", "0"}, {"SendHoldMillis", "0"}});
    auto a = client();
    auto b = client();
    std::string ta = a->authenticate();
    std::string tb = b->authenticate();
    ASSERT_EQ(0, a->subscribe(ta, "busy").errorCode());
    ASSERT_EQ(0, a->subscribe(ta, "quiet").errorCode());
    ASSERT_EQ(0, a->subscribe(ta, "idle").errorCode());
    for (int i = 0; i < 5; ++i)
        ASSERT_EQ(0, b->send(tb, "busy", "<n/>").errorCode());
    // a's queue holds two: the first three of busy are dropped for the
    // later ones, the fourth for quiet's.
    ASSERT_EQ(0, b->send(tb, "quiet", "<n/>").errorCode());
    // Messages to a topic without subscribers still count as routed, and as no queue takes them
    // none is dropped.
    ASSERT_EQ(0, b->send(tb, "nobody", "<n/>").errorCode());
    ASSERT_EQ(0, b->send(tb, "nobody", "<n/>").errorCode());
    // Leaves quiet with no subscriber but with its count, and its message stays in a's queue; the
    // last drop of this test depends on that.
    ASSERT_EQ(0, a->unsubscribe(ta, "quiet").errorCode());

    // Reduces an entry to topic, subscribers, routed and dropped, in that order, so that whole
    // entries compare as tuples.
    auto figures = [](const nlohmann::json& entry) {
        return std::make_tuple(entry["topic"].get<std::string>(), entry["subscribers"].get<int>(),
                               entry["routed"].get<int>(), entry["dropped"].get<int>());
    };
    using Figures = std::tuple<std::string, int, int, int>;
    nlohmann::json s = status();
    std::vector<Figures> listed;
    for (const auto& entry : s["busiestTopics"])
        listed.push_back(figures(entry));
    // Ordered by messages routed: 5, 2, 1. idle is missing although a subscribes to it, because it
    // had no traffic.
    EXPECT_EQ((std::vector<Figures>{{"busy", 1, 5, 4}, {"nobody", 0, 2, 0}, {"quiet", 0, 1, 0}}), listed)
        << s["busiestTopics"];
    EXPECT_EQ(4, s["counters"]["dropped"]);

    // A topic subscribed again goes on from its counts.
    ASSERT_EQ(0, a->subscribe(ta, "quiet").errorCode());
    // The queue now holds busy's fifth message and quiet's first. This send pushes out the former,
    // bringing busy to 5 drops, and the next one pushes out the latter, bringing quiet to 1.
    ASSERT_EQ(0, b->send(tb, "quiet", "<n/>").errorCode());
    ASSERT_EQ(0, b->send(tb, "quiet", "<n/>").errorCode());
    s = status();
    // Stops the test before the two entries are read by index. With 3 routed, quiet has now passed
    // nobody with 2.
    ASSERT_GE(s["busiestTopics"].size(), 2u);
    EXPECT_EQ(Figures("busy", 1, 5, 5), figures(s["busiestTopics"][0])) << s["busiestTopics"];
    EXPECT_EQ(Figures("quiet", 1, 3, 1), figures(s["busiestTopics"][1])) << s["busiestTopics"];

    HttpConnection connection(m_port);
    const std::string metrics = connection.get("/metrics").body;
    EXPECT_THAT(metrics, ::testing::HasSubstr("# TYPE relaygated_topic_messages_routed_total counter\n"));
    EXPECT_THAT(metrics, ::testing::HasSubstr("\nrelaygated_topic_messages_routed_total{topic=\"busy\"} 5\n"));
    EXPECT_THAT(metrics, ::testing::HasSubstr("\nrelaygated_topic_messages_dropped_total{topic=\"busy\"} 5\n"));
    EXPECT_THAT(metrics, ::testing::HasSubstr("\nrelaygated_topic_messages_routed_total{topic=\"nobody\"} 2\n"));
    EXPECT_THAT(metrics, ::testing::HasSubstr("\nrelaygated_topic_messages_dropped_total{topic=\"quiet\"} 1\n"));
    EXPECT_THAT(metrics, ::testing::Not(::testing::HasSubstr("topic=\"idle\""))) << "a topic without traffic";
}

// However many topics have traffic, the reports name the busiest hundred,
// busiest first, and their names within a bound.
TEST_F(StatusTest, BusiestTopicsAreBoundedAndInOrder)
{
    // Room for the listener's 65 topics, the even ones of 130. The odd ones have no subscriber, so
    // the ranking covers topics of both kinds.
    start({{"PollHoldSeconds", "0"}, {"MaxTopicsPerSession", "200"}});
    auto sender = client();
    std::string token = sender->authenticate();
    auto listener = client();
    std::string listening = listener->authenticate();
    constexpr int kTopics = 130;
    for (int i = 0; i < kTopics; ++i) {
        // Long names, some with what a label value escapes: the reports cut
        // them, and /metrics escapes them.
        const std::string topic = std::to_string(i) + (i % 10 == 0 ? "\"q\\" : "") + std::string(600, 'n');
        if (i % 2 == 0) {
            ASSERT_EQ(0, listener->subscribe(listening, topic).errorCode());
        }
        // One to four messages, by the remainder of i: topic 4 gets one, topic 5 two, topic 6
        // three and topic 7 four.
        for (int n = 0; n < i % 4 + 1; ++n)
            ASSERT_EQ(0, sender->send(token, topic, "<n/>").errorCode());
    }
    for (int n = 0; n < 9; ++n)
        ASSERT_EQ(0, sender->send(token, "top", "<n/>").errorCode());

    HttpConnection connection(m_port);
    HttpReply reply = connection.get("/status");
    ASSERT_EQ(200, reply.status);
    nlohmann::json s = nlohmann::json::parse(reply.body);
    const nlohmann::json& busiest = s["busiestTopics"];
    ASSERT_EQ(100u, busiest.size());
    EXPECT_EQ("top", busiest[0]["topic"]);
    EXPECT_EQ(9, busiest[0]["routed"]);
    // 32 topics had four messages each, 32 three and 33 two: all of those,
    // then two of the 33 that had one.
    int byCount[5] = {0, 0, 0, 0, 0};
    // Starts at 1 because each entry is compared with the one before it, and because top's 9 would
    // lie outside the five counters of byCount.
    for (std::size_t i = 1; i < busiest.size(); ++i) {
        EXPECT_LE(busiest[i]["routed"].get<int>(), busiest[i - 1]["routed"].get<int>()) << i;
        EXPECT_LE(busiest[i]["topic"].get<std::string>().size(), 259u);
        ++byCount[busiest[i]["routed"].get<int>()];
    }
    EXPECT_EQ(32, byCount[4]);
    EXPECT_EQ(32, byCount[3]);
    EXPECT_EQ(33, byCount[2]);
    EXPECT_EQ(2, byCount[1]);
    EXPECT_LT(reply.body.size(), 200u * 1024);

    const std::string metrics = connection.get("/metrics").body;
    std::size_t routedSamples = 0;
    // The search text starts with a newline and ends with the brace, so it finds samples and not
    // the TYPE line. Stepping on by one character is enough to get past a match.
    for (std::size_t at = 0; (at = metrics.find("\nrelaygated_topic_messages_routed_total{", at)) != std::string::npos; ++at)
        ++routedSamples;
    EXPECT_EQ(100u, routedSamples);
    EXPECT_THAT(metrics, ::testing::HasSubstr("relaygated_topic_messages_routed_total{topic=\"top\"} 9\n"));
    // Topic 10 had three messages, so it is sure to be among the hundred. Its quote and its
    // backslash must each gain a backslash; a bare backslash before the n's would read as an
    // escaped newline.
    EXPECT_THAT(metrics, ::testing::HasSubstr("{topic=\"10\\\"q\\\\nnn"));
    EXPECT_EQ(std::string::npos, metrics.find("10\"q"));
}

// The usual series of the process itself, as the kernel tells them.
TEST_F(StatusTest, MetricsCarryTheProcessSeries)
{
    // The system clock, not the steady one, because the start time is reported in seconds since
    // the epoch.
    const double beforeStart = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    start();
    const double afterStart = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    // Reads the value of a series without labels. The newline and the space around the name keep
    // longer names from matching, and the 2 skips those two characters. A missing series gives -1,
    // which fails the comparisons below.
    auto sample = [](const std::string& text, const std::string& name) {
        const std::size_t at = text.find("\n" + name + " ");
        return at == std::string::npos ? -1.0 : std::stod(text.substr(at + name.size() + 2));
    };
    HttpConnection connection(m_port);
    const std::string first = connection.get("/metrics").body;
    for (const char* series : {"process_resident_memory_bytes", "process_virtual_memory_bytes", "process_open_fds",
                               "process_max_fds", "process_start_time_seconds"})
        EXPECT_THAT(first, ::testing::HasSubstr(std::string("# TYPE ") + series + " gauge\n"));
    EXPECT_THAT(first, ::testing::HasSubstr("# TYPE process_cpu_seconds_total counter\n"));

    // Whole seconds of the boot time: up to one before.
    EXPECT_GE(sample(first, "process_start_time_seconds"), beforeStart - 1.5);
    EXPECT_LE(sample(first, "process_start_time_seconds"), afterStart + 0.5);
    EXPECT_GT(sample(first, "process_cpu_seconds_total"), 0.0);
    const double resident = sample(first, "process_resident_memory_bytes");
    // Also catches a wrong unit: given in kilobytes, a process of a few megabytes would show only
    // some thousands.
    EXPECT_GT(resident, 1024.0 * 1024);
    EXPECT_LT(resident, sample(first, "process_virtual_memory_bytes"));

    std::ifstream limits("/proc/" + std::to_string(m_service->pid()) + "/limits");
    std::string line;
    // Stops at the line that begins with the label; rfind with position 0 tests for a prefix. The
    // first number after the label is the soft limit.
    while (std::getline(limits, line) && line.rfind("Max open files", 0) != 0) {
    }
    std::istringstream fields(line.substr(std::string("Max open files").size()));
    double softLimit = 0;
    fields >> softLimit;
    EXPECT_EQ(softLimit, sample(first, "process_max_fds")) << line;

    // Five connections more, each served once, are five descriptors more.
    std::vector<std::unique_ptr<HttpConnection>> more;
    for (int i = 0; i < 5; ++i) {
        more.push_back(std::make_unique<HttpConnection>(m_port));
        // The request makes sure the service has accepted the connection before descriptors are
        // counted again, and the vector keeps all five open until then.
        ASSERT_EQ(200, more.back()->get("/healthz").status);
    }
    const std::string second = connection.get("/metrics").body;
    EXPECT_EQ(sample(first, "process_open_fds") + 5, sample(second, "process_open_fds"));
    EXPECT_GE(sample(second, "process_cpu_seconds_total"), sample(first, "process_cpu_seconds_total"));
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
    // One connection carries all the requests, so a body sent after a HEAD would be read as the
    // start of the next answer.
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
        // The length is that of the body a GET would bring, so it is not 0 although no body
        // follows, even for the 404.
        EXPECT_GT(std::stoul(head.headers["content-length"]), 0u);
    }
    // Bodies that do not change between two requests have the same length.
    EXPECT_EQ("3", connection.head("/healthz").headers["content-length"]);
    HttpReply after = connection.get("/healthz");
    ASSERT_TRUE(after.received) << after.error;
    EXPECT_EQ("ok\n", after.body);
    EXPECT_FALSE(connection.closedByPeer(std::chrono::milliseconds(0)));
}

// One session holds 1201 topics, one of them 4000 bytes long. The report keeps the true total but
// lists only some names, cut short, and says so with truncated.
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
    // Listed and left out add up to the total: 32 + 1169 = 1201.
    EXPECT_EQ(1201 - 32, own["topicsLeftOut"]);
    for (const auto& topic : s["topics"])
        EXPECT_LE(topic["topic"].get<std::string>().size(), 259u);
    EXPECT_LT(reply.body.size(), 200u * 1024);
}

// Here the names are short enough not to be cut, so it is the number of sessions and topics that
// has to be bounded.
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
    // The sessions with topics are the first 140 begun, so they fall within the 1000 that are
    // listed, at the same indexes. Subscribing later sessions instead would leave some out of the
    // check.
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
    // The lists stop at 1000 while the count still gives all 1100.
    EXPECT_EQ(1000u, s["sessions"]["queueDepths"].size());
    EXPECT_EQ(1000u, s["sessions"]["list"].size());
    std::size_t nameBytes = 0;
    std::size_t listed = 0;
    for (int i = 0; i < kTopicalSessions; ++i) {
        const nlohmann::json& entry = s["sessions"]["list"][i];
        EXPECT_EQ(kTopicsEach, entry["topicCount"]);
        // At most 32, not exactly 32, because a limit on all sessions together can leave a session
        // with fewer.
        EXPECT_LE(entry["topics"].size(), 32u);
        // With 40 topics and at most 32 listed, at least 8 are left out of each of these sessions,
        // so topicsLeftOut has to be present.
        EXPECT_EQ(entry["topicCount"].get<std::size_t>(),
                  entry["topics"].size() + entry["topicsLeftOut"].get<std::size_t>());
        for (const auto& topic : entry["topics"])
            nameBytes += topic.get<std::string>().size();
        listed += entry["topics"].size();
    }
    // 5.6 MB of names without the bounds.
    EXPECT_GT(listed, 0u);
    // The limit per session is not enough for this: 140 sessions with 32 names of at least 244
    // bytes make 1,093,120 bytes, more than the 1,048,576 allowed. The check that something was
    // listed keeps empty lists from passing.
    EXPECT_LE(nameBytes, 1u << 20);
    EXPECT_LT(reply.body.size(), 2u << 20) << "the report grew with what clients subscribed";
}

TEST_F(StatusTest, TopicThatIsNotUtf8IsReportedWithoutBreakingTheDocument)
{
    start();
    auto session = client();
    std::string token = session->authenticate();
    // 0xC3 opens a two-byte UTF-8 sequence whose second byte is missing. Copied as it is into the
    // report, it would make the JSON parser reject the whole document.
    ASSERT_EQ(0, session->subscribe(token, "bad\xc3").errorCode());
    nlohmann::json s = status();
    ASSERT_EQ(1u, s["topics"].size());
    EXPECT_EQ(1, s["topics"][0]["subscribers"]);
    // Only the readable beginning is fixed; what stands in for the bad byte is left open.
    EXPECT_EQ(0u, s["topics"][0]["topic"].get<std::string>().find("bad"));
}

// Paths are matched exactly: a trailing slash, a longer name or a dot-dot segment does not lead to
// /status, while a query string does not matter.
TEST_F(StatusTest, OtherPathsAreNotFoundAndTheConnectionKeepsServing)
{
    start();
    HttpConnection connection(m_port);
    for (const char* path : {"/", "/status/", "/Relaygate", "/statusx", "/../status"}) {
        SCOPED_TRACE(path);
        HttpReply reply = connection.get(path);
        // From the second path on, an answer also shows that the 404 before it did not end the
        // connection.
        ASSERT_TRUE(reply.received) << reply.error;
        EXPECT_EQ(404, reply.status);
    }
    EXPECT_EQ(200, connection.get("/status?verbose=1").status);
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
