// What a local client can make the service do, on purpose or by mistake:
// input that would make the XML reader work for seconds, topics without
// bounds, floods of challenges and of wrong answers, and connections of
// another user.

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>

#include "ChildProcess.h"
#include "ServiceFixture.h"
#include "ProcessStop.h"
#include "SocketStates.h"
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
    // On the body's very first element (no XML declaration before it),
    // where a screen that starts reading a few bytes late would miss them.
    const std::string envelopeStart = "<SOAP-ENV:Envelope";
    std::string onTheEnvelope = subscribeBody(token, "t");
    onTheEnvelope = onTheEnvelope.substr(onTheEnvelope.find(envelopeStart));
    onTheEnvelope.insert(envelopeStart.size(), declarations);
    struct Case {
        const char* what;
        std::string body;
        bool screened = false;   // refused before the XML reader sees it
    };
    const Case cases[] = {
        {"twenty thousand attributes on one element", subscribeBody(token, "t", attributes), true},
        {"twenty thousand namespace declarations", subscribeBody(token, "t", declarations), true},
        {"twenty thousand namespace declarations on the envelope", onTheEnvelope, true},
        {"an entity XML does not define", subscribeBody(token, "a&bogus;b"), true},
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
        const int refusedBefore = status()["counters"]["refused"];
        auto started = std::chrono::steady_clock::now();
        SoapReply reply = parseReply(hostile->connection().post(c.body));
        EXPECT_EQ("Client", reply.faultCode()) << reply.http.status << " " << reply.http.body;
        if (c.screened) {
            EXPECT_EQ(refusedBefore + 1, status()["counters"]["refused"]);
        }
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

TEST_F(HostileClientTest, AProcessWithManyConnectionsCannotTakeEveryChallenge)
{
    start();
    const std::string requestFile = m_env.root() + "/challenge-request";
    {
        const std::string body =
            requestEnvelope("GetAuthChallenge", "<ns1:Request><ns3:Protocol>0</ns3:Protocol></ns1:Request>");
        std::ofstream(requestFile) << "POST /Relaygate HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                      "Content-Type: text/xml; charset=utf-8\r\nContent-Length: "
                                   << body.size() << "\r\nSOAPAction: \"urn:#GetAuthChallenge\"\r\n\r\n"
                                   << body;
    }
    // 160 connections with 8 challenges each would take all 1024.
    ChildProcess::Options options;
    options.pipeInput = true;
    ChildProcess hog({"/usr/bin/python3", RELAYGATE_SERVICE_TEST_DIR "/challenge_hog.py", std::to_string(m_port), "160",
                      "8", requestFile, "30"},
                     options);
    ASSERT_TRUE(hog.waitForLine("ready", std::chrono::seconds(60))) << hog.output() << hog.errorOutput();
    // It may churn through its own challenges, but never holds more than
    // the store.
    ASSERT_EQ(1u, hog.linesStartingWith("issued ").size());
    std::size_t files = 0;
    for (boost::filesystem::directory_iterator it(challengeDir()), end; it != end; ++it)
        ++files;
    EXPECT_LE(files, 1024u);

    // While its challenges stay outstanding, every other process signs in,
    // each of its components on its own connection.
    for (int i = 0; i < 20; ++i)
        EXPECT_NO_THROW(client()->authenticate()) << "session " << i;
    EXPECT_EQ(20, status()["sessions"]["count"]);

    // However many new connections it opens, the process is known by its
    // sockets soon and then refused: it holds far more than its share.
    ASSERT_TRUE(hog.writeLine("more"));
    ASSERT_TRUE(hog.waitForLine("done: ", std::chrono::seconds(60))) << hog.output();
    EXPECT_EQ(1u, hog.linesStartingWith("done: refused").size()) << hog.output();
    EXPECT_EQ(0, hog.finish(std::chrono::seconds(30)));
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

// A client that is gone by the time the service takes its connection leaves
// an entry that the kernel shows with uid 0: it is nobody's, not root's.
TEST_F(HostileClientTest, AnotherUsersRequestWhoseClientLeftBeforeAcceptIsRefused)
{
    ThrowawayUser other;
    if (!other.available())
        GTEST_SKIP() << other.reason();
    start();
    const std::string request = requestEnvelope(
        "GetAuthChallenge", "<ns1:Request><ns3:Protocol>0</ns3:Protocol></ns1:Request>");
    const std::string writeAndLeave =
        "import socket,sys\n"
        "body=sys.argv[2].encode()\n"
        "for i in range(3):\n"
        "    c=socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
        "    c.sendall(b'POST /Relaygate HTTP/1.1\\r\\nHost: x\\r\\nSOAPAction: \"urn:#GetAuthChallenge\"\\r\\n'\n"
        "              b'Content-Type: text/xml\\r\\nContent-Length: %d\\r\\n\\r\\n' % len(body) + body)\n"
        "    c.close()\n";
    int waitStatus = 0;
    {
        // A busy loop takes connections late; a stopped one stands in for it.
        struct Paused {
            pid_t pid;
            ~Paused() { ::kill(pid, SIGCONT); }
        } paused{m_service->pid()};
        ASSERT_TRUE(stopProcess(paused.pid));
        pid_t pid = other.spawn({"/usr/bin/python3", "-c", writeAndLeave, std::to_string(m_port), request});
        ASSERT_EQ(pid, ::waitpid(pid, &waitStatus, 0));
        // Once their FINs are acknowledged the clients' ends carry uid 0.
        EXPECT_TRUE(waitUntilNoSocketIn("fin-wait-1", m_port));
    }
    ASSERT_TRUE(WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0) << "wait status " << waitStatus;

    // Connections are taken in the order they came, so this one's answer
    // comes after the three were judged.
    nlohmann::json report = status();
    EXPECT_EQ(3, report["counters"]["refused"]);
    EXPECT_EQ(0, report["counters"]["faults"]);
    std::size_t challengeFiles = 0;
    for (const auto& entry : std::filesystem::directory_iterator(challengeDir()))
        challengeFiles += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(0u, challengeFiles) << "a request of another user was served";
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
