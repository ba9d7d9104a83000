// Why an operation failed, for each way the library can fail: every one
// returns 10 at once (not after the starter's minute) and Relaygate::lastError()
// says why.  The cases that need the service host are played with the real
// relaygated, which says itself why it cannot start.

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <ostream>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "EndToEndTest.h"
#include "RelaygatedProcess.h"

namespace relaygate {
namespace testing {
namespace {

// Holds a listening socket on a port, as another program would.
class PortHolder {
public:
    explicit PortHolder(unsigned short port) : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        // Lets bind succeed although old connections on the port linger in TIME_WAIT.
        const int one = 1;
        ::setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The outcome is kept for listening(), so that a test can assert that the port really is
        // held before relying on it.
        m_listening = ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(m_fd, 4) == 0;
    }
    ~PortHolder() { ::close(m_fd); }
    bool listening() const { return m_listening; }

private:
    int m_fd;
    bool m_listening = false;
};

// SetUp has already written a working store and started nothing that these tests rely on, so each
// case spoils one condition and then posts. The expected reasons are compared as whole strings: a
// changed word in the library or in relaygated breaks them.
class FailureReasonTest : public EndToEndTest {
protected:
    // The domain's store, written as it stands.
    void writeStore(const std::string& content)
    {
        const std::string path = storePath();
        // The temporary stream is destroyed at the end of this statement, so the content is
        // flushed and closed before the mode changes and the library reads it.
        std::ofstream(path, std::ios::trunc) << content;
        // A store that others may write is refused for that reason alone, which would hide the one
        // under test.
        ASSERT_EQ(0, ::chmod(path.c_str(), 0600));
    }

    std::string storePath() const { return m_env.configDir() + "/" + m_domain + ".ini"; }

    std::string storeWith(const std::string& lines) const
    {
        return "[Relaygate]\nServiceHost=" + relaygatedPath() + "\n" + lines;
    }

    // Posts, and checks that the failure came at once and what it says.
    void expectFailure(const std::string& reason)
    {
        const auto before = std::chrono::steady_clock::now();
        EXPECT_EQ(MessageDispatcher::LibraryFailure, post("e2e.reason", "never sent"));
        // The bound lies well under the starter's minute, yet leaves room for a slow machine to
        // start relaygated and see it fail.
        EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(30));
        EXPECT_EQ(reason, Relaygate::lastError());
        // Zero means that no host is left for the domain, so this helper does not suit a case in
        // which one keeps running.
        EXPECT_EQ(0, hostPid());
    }

    std::string port() const { return std::to_string(m_port); }
    // Begins the reasons that relaygated itself reports; those the starter finds before running it
    // lack the "relaygated: " part.
    const std::string m_hostFailed = "cannot start the service host: relaygated: ";
};

// The port is held by this test's own user: the reason names the user and
// says which key of which store to change.
std::string heldByThisUser()
{
    // The entry is null for a uid without an account, and the name is then left out. For uid 1000
    // named "dev" the text begins " by uid 1000 (dev), this user".
    const struct passwd* entry = ::getpwuid(::geteuid());
    return " by uid " + std::to_string(::geteuid()) +
           (entry != nullptr ? std::string(" (") + entry->pw_name + ")" : std::string()) +
           ", this user (another domain's service or another program)";
}

TEST_F(FailureReasonTest, ThePortTakenByAnotherProgram)
{
    // Lives to the end of the test, so the port stays taken while the post tries to start the
    // host.
    PortHolder other(m_port);
    ASSERT_TRUE(other.listening());
    expectFailure(m_hostFailed + "cannot listen on 127.0.0.1:" + port() + ": the port is in use" + heldByThisUser() +
                  "; give domain \"" + m_domain + "\" a free port with ListeningPort in [Relaygate] of " +
                  storePath());
}

TEST_F(FailureReasonTest, ASecondDomainOnTheSamePort)
{
    const std::string otherDomain = m_domain + "-other";
    // Both domains name the same port. The reason expected is the same as for a foreign program,
    // as the message covers both possibilities.
    m_env.writeConfig(otherDomain, {{"Relaygate/ListeningPort", port()}});
    RelaygatedProcess other(otherDomain);
    expectFailure(m_hostFailed + "cannot listen on 127.0.0.1:" + port() + ": the port is in use" + heldByThisUser() +
                  "; give domain \"" + m_domain + "\" a free port with ListeningPort in [Relaygate] of " +
                  storePath());
}

// A store that relaygated, or the starter before it, refuses.
struct StoreCase {
    const char* name;
    const char* lines;    // after [Relaygate] and ServiceHost; "$port" replaced
    const char* reason;   // "$store" and "$host" replaced
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of its raw
// bytes.
void PrintTo(const StoreCase& c, std::ostream* out)
{
    *out << c.name;
}

// A class of its own, so that the plain TEST_F cases need no parameter.
class RefusedStoreTest : public FailureReasonTest, public ::testing::WithParamInterface<StoreCase> {};

std::string replaced(std::string text, const std::string& name, const std::string& value)
{
    // Replaces each occurrence: the two "$port" of DuplicateKey both become the number. The search
    // restarts at the beginning, so `value` must not contain `name`, or the loop would never end.
    for (std::string::size_type at; (at = text.find(name)) != std::string::npos;)
        text.replace(at, name.size(), value);
    return text;
}

TEST_P(RefusedStoreTest, FailsAtOnceWithTheReason)
{
    writeStore(storeWith(replaced(GetParam().lines, "$port", port())));
    // "$host" stands for the whole m_hostFailed prefix, not for a host's name. Reasons without it
    // are expected from the starter.
    expectFailure(replaced(replaced(GetParam().reason, "$store", storePath()), "$host", m_hostFailed));
}

// The first two stores cannot be parsed, so the starter refuses them. The others parse but hold a
// bad value, which relaygated reports after it was started. The names become part of the test
// names, so they must be unique and free of spaces and hyphens.
INSTANTIATE_TEST_SUITE_P(
    Stores, RefusedStoreTest,
    ::testing::Values(
        StoreCase{"GarbageLine", "ListeningPort=$port\ngarbage\n",
                  "cannot start the service host: the configuration store $store cannot be read: line 4: "
                  "'=' character not found in line"},
        StoreCase{"DuplicateKey", "ListeningPort=$port\nListeningPort=$port\n",
                  "cannot start the service host: the configuration store $store cannot be read: line 4: "
                  "duplicate key name"},
        StoreCase{"PortIsAWord", "ListeningPort=abc\n",
                  "$hostconfiguration key Relaygate/ListeningPort has a bad value \"abc\" (expected a whole number "
                  "from 1 to 65535)"},
        StoreCase{"PortBeyondTheRange", "ListeningPort=70000\n",
                  "$hostconfiguration key Relaygate/ListeningPort has a bad value \"70000\" (expected a whole "
                  "number from 1 to 65535)"},
        StoreCase{"BadPollHold", "ListeningPort=$port\nPollHoldSeconds=soon\n",
                  "$hostconfiguration key Relaygate/PollHoldSeconds has a bad value \"soon\" (expected a whole "
                  "number from 0 to 3600)"},
        StoreCase{"BadLogLevel", "ListeningPort=$port\nLogLevel=loud\n",
                  "$hostconfiguration key Relaygate/LogLevel has a bad value \"loud\" (expected error, warning, info "
                  "or debug)"}),
    [](const ::testing::TestParamInfo<StoreCase>& info) { return std::string(info.param.name); });

TEST_F(FailureReasonTest, NoRelaygatedToStart)
{
    const std::string missing = m_env.root() + "/no-such-relaygated";
    configure(m_port, missing);
    expectFailure("cannot start the service host: the service host " + missing +
                  " is not an executable file named by an absolute path");
}

TEST_F(FailureReasonTest, AStoreOthersMayWrite)
{
    configure(m_port, relaygatedPath());
    // Mode 0622 adds write permission for group and others. It is set after configure, which
    // writes the store, so that the content is valid and only the mode can be refused.
    ASSERT_EQ(0, ::chmod(storePath().c_str(), 0622));
    expectFailure("cannot start the service host: the configuration store " + storePath() +
                  " is writable by other users");
}

TEST_F(FailureReasonTest, ARunningHostWhosePortTheStoreNoLongerNames)
{
    // The host runs; the store it started from has been spoiled since.
    ASSERT_EQ(MessageDispatcher::Success, post("e2e.reason", "starts the host"));
    // Ends the library's session, so the next post has to find the service through the store
    // again. The host itself keeps running, which is why the checks below do not use
    // expectFailure.
    Relaygate::shutdown();
    writeStore(storeWith("ListeningPort=abc\n"));
    EXPECT_EQ(MessageDispatcher::LibraryFailure, post("e2e.reason", "never sent"));
    EXPECT_EQ("Relaygate/ListeningPort is \"abc\", not a port from 1 to 65535", Relaygate::lastError());
    // Puts a valid port back before TearDown deals with the domain.
    configure(m_port, relaygatedPath());
}

TEST_F(FailureReasonTest, ARefusalOfTheService)
{
    // The service's own code is returned unchanged, not turned into LibraryFailure.
    EXPECT_EQ(20, post("", "to no topic"));
    EXPECT_EQ("the service refused the request with code 20: the topic is empty", Relaygate::lastError());
    // A success clears it.
    EXPECT_EQ(MessageDispatcher::Success, post("e2e.reason", "sent"));
    EXPECT_EQ("", Relaygate::lastError());
}

TEST_F(FailureReasonTest, BadArguments)
{
    RecordingSink sink;
    // An empty topic is refused here by the library, with no code of the service in the reason,
    // whereas a post to an empty topic reaches the service and gets 20.
    EXPECT_EQ(MessageDispatcher::LibraryFailure, dispatcher()->registerSubscriber(&sink, ""));
    EXPECT_EQ("the topic is empty", Relaygate::lastError());
    EXPECT_EQ(MessageDispatcher::LibraryFailure, dispatcher()->postMessage(boost::shared_ptr<LocalMessage>()));
    EXPECT_EQ("the message is empty", Relaygate::lastError());
}

TEST_F(FailureReasonTest, CallsFromInsideASink)
{
    // Runs on the receiver thread while the test waits on the future. The results are stored
    // before set_value, so the test may read them without a lock once the future is ready.
    class Inside : public IMessageSink {
    public:
        void onMessage(boost::shared_ptr<LocalMessage>) override
        {
            code = MessageDispatcher::getInstance()->registerSubscriber(this, "e2e.elsewhere");
            // Read at once, before another operation can replace the reason.
            reason = Relaygate::lastError();
            done.set_value();
        }
        int code = -1;
        std::string reason;
        std::promise<void> done;
    } inside;
    ASSERT_EQ(MessageDispatcher::Success, subscribe(inside, "e2e.inside"));
    // Exactly one text: a second onMessage would call set_value again, which throws.
    ASSERT_EQ(0, postFromAnotherProcess("e2e.inside", {"call back"}));
    ASSERT_EQ(std::future_status::ready, inside.done.get_future().wait_for(std::chrono::seconds(30)));
    EXPECT_EQ(MessageDispatcher::LibraryFailure, inside.code);
    EXPECT_EQ("called from inside onMessage, on the library's receiver thread", inside.reason);
}

TEST_F(FailureReasonTest, TheServiceGoneUnderAnOpenSession)
{
    ASSERT_EQ(MessageDispatcher::Success, post("e2e.reason", "opens the session"));
    // Must come before the kill, so that no working relaygated is configured when the library
    // looks for a replacement. The open session alone does not help it, as its host is gone.
    configure(m_port, m_env.root() + "/no-such-relaygated");
    ASSERT_TRUE(killHost());
    expectFailure("cannot start the service host: the service host " + m_env.root() +
                  "/no-such-relaygated is not an executable file named by an absolute path");
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
