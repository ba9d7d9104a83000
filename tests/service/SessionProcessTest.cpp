// The process behind each session, as the service finds it from the
// connection: shown in /status and in the log lines that name a session,
// and the key under which an ended session's MessageIds stay known.

#include <fstream>
#include <iterator>
#include <map>
#include <string>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "ServiceFixture.h"

namespace relaygate {
namespace testing {
namespace {

using ::testing::HasSubstr;

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string ownProgram()
{
    std::string comm = readFile("/proc/self/comm");
    comm.erase(comm.find_last_not_of('\n') + 1);
    return comm;
}

// Field 22 of /proc/self/stat, counted after the name's closing parenthesis.
unsigned long long ownStartTicks()
{
    const std::string stat = readFile("/proc/self/stat");
    std::size_t at = stat.rfind(')') + 1;
    for (int field = 3; field < 22; ++field)
        at = stat.find(' ', at + 1);
    return std::stoull(stat.substr(at + 1));
}

// A session opened by another process, under a command name of its own,
// kept until the object goes; optionally it first sends one message.
class SessionInAnotherProcess {
public:
    SessionInAnotherProcess(unsigned short port, const std::string& name, const WireMessage* message = nullptr)
    {
        int toParent[2];
        int toChild[2];
        if (::pipe(toParent) != 0 || ::pipe(toChild) != 0)
            return;
        m_pid = ::fork();
        if (m_pid == 0) {
            ::close(toParent[0]);
            ::close(toChild[1]);
            int code = 1;
            try {
                ::prctl(PR_SET_NAME, name.c_str(), 0, 0, 0);
                DispatcherClient client(port);
                std::string token = client.authenticate();
                if (message != nullptr) {
                    WireMessage sent = *message;
                    sent.token = token;
                    if (client.send(sent).errorCode() != 0)
                        token = "send-failed";
                }
                token += "\n";
                if (::write(toParent[1], token.data(), token.size()) == static_cast<ssize_t>(token.size())) {
                    char ignored;
                    while (::read(toChild[0], &ignored, 1) > 0) {
                    }
                    code = 0;
                }
            } catch (...) {
            }
            ::_exit(code);
        }
        ::close(toParent[1]);
        ::close(toChild[0]);
        m_release = toChild[1];
        std::string line;
        char c;
        while (::read(toParent[0], &c, 1) == 1 && c != '\n')
            line += c;
        ::close(toParent[0]);
        m_token = line;
    }
    ~SessionInAnotherProcess()
    {
        if (m_release >= 0)
            ::close(m_release);
        if (m_pid > 0)
            ::waitpid(m_pid, nullptr, 0);
    }

    pid_t pid() const { return m_pid; }
    const std::string& token() const { return m_token; }

private:
    pid_t m_pid = -1;
    int m_release = -1;
    std::string m_token;
};

// The /status entry of the session that `pid` opened; null when none.
nlohmann::json sessionOf(const nlohmann::json& document, pid_t pid)
{
    for (const nlohmann::json& entry : document["sessions"]["list"])
        if (entry["pid"].is_number() && entry["pid"].get<long long>() == pid)
            return entry;
    return nullptr;
}

class SessionProcessTest : public ServiceTest {
protected:
    // Every session from a socket not yet known reads /proc again: these
    // tests begin several within a moment.
    void start(std::map<std::string, std::string> keys)
    {
        keys.emplace("ProcessRereadMillis", "0");
        ServiceTest::start(keys);
    }
    std::string logFile() const { return m_env.root() + "/relaygated.log"; }
    std::string log() const { return readFile(logFile()); }
};

TEST_F(SessionProcessTest, EachSessionShowsThePidProgramAndStartOfItsProcess)
{
    // Two sessions within a moment: /proc is read again only after 100 ms,
    // so the second may be found at first or only a little later.
    ServiceTest::start({{"PollHoldSeconds", "0"}});
    auto own = client();
    own->authenticate();
    // A name a client chooses: a quote, a tab, a backslash.
    const std::string name = "odd \"n\\m\"\t1";
    SessionInAnotherProcess other(m_port, name);
    ASSERT_FALSE(other.token().empty());

    ASSERT_TRUE(waitForStatus([&](const nlohmann::json& s) {
        return sessionOf(s, ::getpid()).is_object() && sessionOf(s, other.pid()).is_object();
    })) << status().dump();
    const nlohmann::json document = status();
    ASSERT_EQ(2, document["sessions"]["count"]);
    const nlohmann::json mine = sessionOf(document, ::getpid());
    ASSERT_TRUE(mine.is_object()) << document.dump();
    EXPECT_EQ(ownProgram(), mine["program"]);
    EXPECT_EQ(::geteuid(), mine["uid"].get<uid_t>());
    EXPECT_EQ(ownStartTicks(), mine["startTicks"].get<unsigned long long>());
    const nlohmann::json theirs = sessionOf(document, other.pid());
    ASSERT_TRUE(theirs.is_object()) << document.dump();
    EXPECT_EQ(name, theirs["program"]);
    EXPECT_NE(mine["id"], theirs["id"]);
}

TEST_F(SessionProcessTest, TheLogLinesThatNameASessionNameItsProcess)
{
    start({{"LogFile", logFile()}, {"PollHoldSeconds", "0"}, {"QueueLimit", "1"}});
    const std::string name = "quo\"te\tx";
    const std::string logged = "program \"quo\\\"te\\x09x\"";
    {
        WireMessage message;
        message.topic = "full";
        message.hasPayload = true;
        message.payloadMarkup = "<m/>";
        auto listener = client();
        std::string listening = listener->authenticate();
        ASSERT_EQ(0, listener->subscribe(listening, "full").errorCode());
        // Two messages for a queue of one, from another process; the
        // listener's own session is the one that drops.
        SessionInAnotherProcess first(m_port, name, &message);
        message.messageId = "another-id";
        SessionInAnotherProcess second(m_port, name, &message);
        ASSERT_FALSE(first.token().empty());
        ASSERT_FALSE(second.token().empty());
        ASSERT_FALSE(listener->endSession(listening).isFault());

        const std::string text = log();
        const std::string me = "pid " + std::to_string(::getpid()) + ", program \"" + ownProgram() + "\"";
        EXPECT_THAT(text, HasSubstr("session 1 begun (" + me + ")"));
        EXPECT_THAT(text, HasSubstr("queue of session 1 (" + me + ") is full"));
        EXPECT_THAT(text, HasSubstr("session 1 ended (" + me + ")"));
        EXPECT_THAT(text, HasSubstr("session 2 begun (pid " + std::to_string(first.pid()) + ", " + logged + ")"));
    }
}

TEST_F(SessionProcessTest, AnExpiredSessionIsLoggedWithItsProcess)
{
    start({{"LogFile", logFile()}, {"SessionIdleSeconds", "1"}});
    SessionInAnotherProcess other(m_port, "idle-host");
    ASSERT_FALSE(other.token().empty());
    ASSERT_TRUE(waitForStatus([](const nlohmann::json& s) { return s["sessions"]["count"] == 0; }));
    EXPECT_THAT(log(), HasSubstr("session 1 expired after being idle (pid " + std::to_string(other.pid()) +
                                 ", program \"idle-host\")"));
}

TEST_F(SessionProcessTest, ARepeatFromTheNextSessionOfTheSameProcessIsNotRoutedAgain)
{
    // With /proc's pass at most every 100 ms: a new session of a process
    // that has one already is found all the same.
    ServiceTest::start({{"PollHoldSeconds", "0"}});
    auto receiver = client();
    std::string rx = receiver->authenticate();
    ASSERT_EQ(0, receiver->subscribe(rx, "q").errorCode());
    auto messageOf = [](const std::string& token, const std::string& id) {
        WireMessage message;
        message.token = token;
        message.topic = "q";
        message.messageId = id;
        message.hasPayload = true;
        message.payloadMarkup = "<m/>";
        return message;
    };

    {
        auto first = client();
        std::string token = first->authenticate();
        ASSERT_EQ(0, first->send(messageOf(token, "sent-once")).errorCode());
        ASSERT_FALSE(first->endSession(token).isFault());
    }
    // The same process, on a new connection and in a new session: the
    // repeat is answered 0 and not routed; what follows is.
    auto next = client();
    std::string token = next->authenticate();
    EXPECT_EQ(0, next->send(messageOf(token, "sent-once")).errorCode());
    ASSERT_EQ(0, next->send(messageOf(token, "after")).errorCode());
    EXPECT_EQ("sent-once", receiver->getMessage(rx).text(kTypesNs, "MessageId"));
    EXPECT_EQ("after", receiver->getMessage(rx).text(kTypesNs, "MessageId"));
    nlohmann::json document = status();
    EXPECT_EQ(1, document["counters"]["duplicates"]);

    // Another process sending the same id is another sender: routed.
    const WireMessage same = messageOf("", "sent-once");
    SessionInAnotherProcess other(m_port, "other-host", &same);
    ASSERT_FALSE(other.token().empty());
    ASSERT_NE("send-failed", other.token());
    EXPECT_EQ("sent-once", receiver->getMessage(rx).text(kTypesNs, "MessageId"));
    EXPECT_EQ(1, status()["counters"]["duplicates"]);
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
