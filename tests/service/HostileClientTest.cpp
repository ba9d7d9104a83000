// What a local client can make the service do, on purpose or by mistake:
// input that would make the XML reader work for seconds, topics without
// bounds, floods of challenges and of wrong answers, and connections of
// another user.

#include <fstream>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>

#include "ServiceFixture.h"
#include "ThrowawayUser.h"

namespace relaygate {
namespace testing {
namespace {

class HostileClientTest : public ServiceTest {};

std::string subscribeBody(const std::string& token, const std::string& topicMarkup, const std::string& extra = "")
{
    return requestEnvelope("SubscribeTopic", "<ns1:Request" + extra + "><ns3:Token>" + token +
                                                 "</ns3:Token><ns3:Topic>" + topicMarkup +
                                                 "</ns3:Topic></ns1:Request>");
}

TEST_F(HostileClientTest, MarkupThatWouldKeepTheReaderBusyIsRefusedAtOnce)
{
    start();
    auto steady = client();
    std::string token = steady->authenticate();

    std::string attributes;
    for (int i = 0; i < 20000; ++i)
        attributes += " a" + std::to_string(i) + "=\"v\"";
    std::string declarations;
    for (int i = 0; i < 20000; ++i)
        declarations += " xmlns:p" + std::to_string(i) + "=\"urn:p" + std::to_string(i) + "\"";
    struct Case {
        const char* what;
        std::string body;
    };
    const Case cases[] = {
        {"twenty thousand attributes on one element", subscribeBody(token, "t", attributes)},
        {"twenty thousand namespace declarations", subscribeBody(token, "t", declarations)},
        {"an entity XML does not define", subscribeBody(token, "a&bogus;b")},
        // ids and hrefs mean nothing in this contract; a reader that filed
        // them would copy a repeated id onto itself, and resolve forward
        // references in quadratic time.
        {"a multi-reference id given twice, and hrefs to it",
         requestEnvelope("SubscribeTopic", "<ns1:Request id=\"i1\"><ns3:Token>" + token +
                                               "</ns3:Token><ns3:Topic>t</ns3:Topic></ns1:Request>"
                                               "<ns1:Request href=\"#i1\"/><ns1:Request id=\"i1\"/>")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto hostile = client(std::chrono::seconds(10));
        auto started = std::chrono::steady_clock::now();
        SoapReply reply = parseReply(hostile->connection().post(c.body));
        EXPECT_EQ("Client", reply.faultCode()) << reply.http.status << " " << reply.http.body;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
        EXPECT_EQ(0, steady->subscribe(token, "still-served").errorCode());
    }
    // Character and predefined references are still read as XML says.
    ASSERT_EQ(0, parseReply(client()->connection().post(subscribeBody(token, "a&amp;b&#233;&#x41;"))).errorCode());
    EXPECT_THAT(status()["topics"].dump(), ::testing::HasSubstr("a&b\xc3\xa9" "A"));
}

TEST_F(HostileClientTest, TopicsAreBoundedInLengthAndInNumberPerSession)
{
    start({{"MaxTopicBytes", "16"}, {"MaxTopicsPerSession", "3"}});
    auto session = client();
    std::string token = session->authenticate();
    const std::string tooLong(17, 't');
    EXPECT_EQ(25, session->subscribe(token, tooLong).errorCode());
    EXPECT_EQ(25, session->send(token, tooLong, "<m/>").errorCode());
    EXPECT_EQ(25, session->unsubscribe(token, tooLong).errorCode());
    EXPECT_EQ(0, session->subscribe(token, std::string(16, 't')).errorCode());
    EXPECT_EQ(0, session->subscribe(token, "b").errorCode());
    EXPECT_EQ(0, session->subscribe(token, "c").errorCode());
    EXPECT_EQ(26, session->subscribe(token, "d").errorCode());
    EXPECT_EQ(0, session->subscribe(token, "c").errorCode()) << "a topic it has already is no new one";
    EXPECT_EQ(0, session->unsubscribe(token, "b").errorCode());
    EXPECT_EQ(0, session->subscribe(token, "d").errorCode());
    EXPECT_EQ(3u, status()["topics"].size());
}

TEST_F(HostileClientTest, OneConnectionCannotTakeEveryChallenge)
{
    start();
    auto greedy = client();
    int issued = 0;
    for (int i = 0; i < 50 && greedy->getAuthChallenge().errorCode() == 0; ++i)
        ++issued;
    EXPECT_EQ(8, issued);
    EXPECT_EQ(21, greedy->getAuthChallenge().errorCode());
    // Everyone else still signs in.
    EXPECT_NO_THROW(client()->authenticate());
}

TEST_F(HostileClientTest, RepeatedRefusalsMakeOneLogLinePerWindow)
{
    const std::string logFile = m_env.root() + "/relaygated.log";
    start({{"LogFile", logFile}});
    auto noisy = client();
    for (int i = 0; i < 300; ++i) {
        ASSERT_TRUE(noisy->getAuthChallenge().has(kServiceNs, "ChallengePath"));
        noisy->beginSession("wrong-" + std::to_string(i));
        noisy = client();
    }
    std::ifstream in(logFile);
    std::stringstream text;
    text << in.rdbuf();
    std::string log = text.str();
    std::size_t refusals = 0;
    for (std::size_t at = log.find("session refused"); at != std::string::npos;
         at = log.find("session refused", at + 1))
        ++refusals;
    // The first as it came, and at most the sum of the others.
    EXPECT_GE(refusals, 1u) << log;
    EXPECT_LE(refusals, 2u) << log;
    EXPECT_THAT(log, ::testing::HasSubstr("wrong or stale challenge answer"));
}

TEST_F(HostileClientTest, AnotherUsersConnectionIsClosedBeforeAByteIsRead)
{
    ThrowawayUser other;
    if (!other.available())
        GTEST_SKIP() << other.reason();
    start();
    const std::string probe =
        "import socket,sys\n"
        "c=socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
        "try:\n"
        "    c.sendall(b'GET /status HTTP/1.1\\r\\nHost: x\\r\\n\\r\\n')\n"
        "    data=c.recv(65536)\n"
        "except ConnectionError:\n"
        "    data=b''\n"
        "sys.exit(0 if data == b'' else 3)\n";
    pid_t pid = other.spawn({"/usr/bin/python3", "-c", probe, std::to_string(m_port)});
    int waitStatus = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &waitStatus, 0));
    EXPECT_TRUE(WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0)
        << "the other user read something, or could not connect (wait status " << waitStatus << ")";
    nlohmann::json report = status();
    EXPECT_EQ(1, report["counters"]["refused"]);
    EXPECT_EQ(0, report["counters"]["faults"]) << "nothing of the request was read";
}

TEST_F(HostileClientTest, AnotherUserFloodingTheServiceChangesNothingForItsUser)
{
    ThrowawayUser other;
    if (!other.available())
        GTEST_SKIP() << other.reason();
    start({{"MaxConnections", "64"}});
    // Slots held by slow requests, challenges asked for, wrong answers: all
    // from connections that are closed before anything is read.
    const std::string flood =
        "import socket,sys,time\n"
        "held=[]\n"
        "for i in range(200):\n"
        "    try:\n"
        "        c=socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
        "        c.sendall(b'POST /Relaygate HTTP/1.1\\r\\nContent-Length: 900\\r\\n\\r\\n<')\n"
        "        held.append(c)\n"
        "    except OSError:\n"
        "        pass\n"
        "print('ready', flush=True)\n"
        "time.sleep(30)\n";
    other.spawn({"/usr/bin/python3", "-c", flood, std::to_string(m_port)});
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (status()["counters"]["refused"].get<int>() < 200 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    nlohmann::json report = status();
    EXPECT_EQ(200, report["counters"]["refused"]);
    // Only the status request's own connection, once the loop that served
    // the one before has seen it close.
    while (report["connections"]["open"] != 1 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        report = status();
    }
    EXPECT_EQ(1, report["connections"]["open"]) << "none of them holds a slot";
    // This user's calls go on as ever.
    auto session = client();
    std::string token = session->authenticate();
    EXPECT_EQ(0, session->subscribe(token, "mine").errorCode());
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
