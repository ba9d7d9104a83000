// Two users of one machine, each with the default domain and nothing
// configured: each user's first client creates a store on a port of that
// user's own, so both services run side by side.  Where a port is taken
// anyway, the service names who holds it and what to change.
//
// The default ports are machine-wide, so the test runs in a network
// namespace of its own (own_network.sh), and as root, which alone can make
// the two throw-away users.

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ThrowawayUser.h"

namespace relaygate {
namespace testing {
namespace {

using ::testing::HasSubstr;

// How long a step of a busy machine may take: a cap on waiting for an
// event, never a pause.
constexpr auto kStepLimit = std::chrono::seconds(120);

std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

// Exit status of a child, or -1 when it did not end within the limit.
int waitForExit(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
    for (;;) {
        int status = 0;
        pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        if (done < 0 && errno != EINTR)
            return -1;
        if (std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

bool waitForFile(const std::string& path)
{
    const auto deadline = std::chrono::steady_clock::now() + kStepLimit;
    while (!exists(path)) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// One user with a home of his own and an environment that names nothing
// but HOME and PATH: no XDG or Relaygate variable.
class User {
public:
    User(const std::string& root, const std::string& label) : m_home(root + "/" + label)
    {
        if (!m_account.available())
            return;
        if (::mkdir(m_home.c_str(), 0700) != 0 || ::chown(m_home.c_str(), m_account.uid(), static_cast<gid_t>(-1)) != 0)
            m_problem = "cannot make the home " + m_home;
    }
    ~User()
    {
        if (m_account.available() && exists(m_home + "/.config")) {
            pid_t stop = relaygate({"stop"}, "stop");
            waitForExit(stop);
        }
    }

    bool available() const { return m_account.available() && m_problem.empty(); }
    std::string reason() const { return m_problem.empty() ? m_account.reason() : m_problem; }
    uid_t uid() const { return m_account.uid(); }
    const std::string& name() const { return m_account.name(); }
    const std::string& home() const { return m_home; }
    std::string store(const std::string& domain) const { return m_home + "/.config/relaygate/" + domain + ".ini"; }

    // Starts `relaygate ARGS` as this user; its stdout and stderr go to
    // <home>/<label>.out and .err.
    pid_t relaygate(const std::vector<std::string>& args, const std::string& label)
    {
        std::vector<std::string> argv = {"/bin/sh", "-c", "cd \"$HOME\" && exec \"$0\" \"$@\" >" + label +
                                                                ".out 2>" + label + ".err",
                                         RELAYGATE_TOOL};
        argv.insert(argv.end(), args.begin(), args.end());
        const std::string tools = std::string(RELAYGATE_TOOL).substr(0, std::string(RELAYGATE_TOOL).rfind('/'));
        const std::string host = std::string(RELAYGATED_PATH).substr(0, std::string(RELAYGATED_PATH).rfind('/'));
        return m_account.spawn(argv, {"HOME=" + m_home, "PATH=" + tools + ":" + host + ":/usr/bin:/bin"});
    }

    std::string output(const std::string& label) const { return fileText(m_home + "/" + label + ".out"); }
    std::string errors(const std::string& label) const { return fileText(m_home + "/" + label + ".err"); }

private:
    ThrowawayUser m_account;
    std::string m_home;
    std::string m_problem;
};

class TwoUsersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const char* own = std::getenv("RELAYGATE_OWN_NETWORK");
        if (own == nullptr || std::string(own) != "1")
            GTEST_SKIP() << "runs only in a network namespace of its own (tests/tools/own_network.sh)";
        char pattern[] = "/tmp/relaygate-two-users-XXXXXX";
        ASSERT_NE(nullptr, ::mkdtemp(pattern));
        m_root = pattern;
        ASSERT_EQ(0, ::chmod(m_root.c_str(), 0755));
        m_first = std::make_unique<User>(m_root, "first");
        m_second = std::make_unique<User>(m_root, "second");
        if (!m_first->available())
            GTEST_SKIP() << m_first->reason();
        if (!m_second->available())
            GTEST_SKIP() << m_second->reason();
    }

    void TearDown() override
    {
        m_first.reset();
        m_second.reset();
        if (!m_root.empty())
            std::system(("rm -rf '" + m_root + "'").c_str());
    }

    std::vector<User*> users() { return {m_first.get(), m_second.get()}; }

    std::string m_root;
    std::unique_ptr<User> m_first;
    std::unique_ptr<User> m_second;
};

TEST_F(TwoUsersTest, EachUsesTheDefaultDomainOnAPortOfItsOwn)
{
    std::vector<pid_t> listeners;
    for (User* user : users())
        listeners.push_back(user->relaygate({"listen", "two.users", "--count", "1", "--ready-file", "ready"}, "listen"));
    for (User* user : users())
        ASSERT_TRUE(waitForFile(user->home() + "/ready")) << user->name() << ": " << user->errors("listen");
    for (User* user : users()) {
        pid_t post = user->relaygate({"post", "two.users", "--text", "from " + user->name()}, "post");
        ASSERT_EQ(0, waitForExit(post)) << user->name() << ": " << user->errors("post");
    }
    for (std::size_t i = 0; i < listeners.size(); ++i) {
        User* user = users()[i];
        ASSERT_EQ(0, waitForExit(listeners[i])) << user->name() << ": " << user->errors("listen");
        // Each listener heard its own user's message and no other.
        EXPECT_EQ("two.users: from " + user->name() + "\n", user->output("listen"));
        // The store made on first use names the user's port.
        const unsigned int port = 20000 + user->uid() % 10000;
        EXPECT_EQ("[Relaygate]\nListeningPort=" + std::to_string(port) + "\n", fileText(user->store("default")));
    }
    EXPECT_NE(m_first->uid() % 10000, m_second->uid() % 10000);
}

TEST_F(TwoUsersTest, APortTakenAnywayNamesItsHolderAndWhatToChange)
{
    // The first user's service holds its default port.
    pid_t listener = m_first->relaygate({"listen", "held", "--count", "1", "--ready-file", "ready"}, "listen");
    ASSERT_TRUE(waitForFile(m_first->home() + "/ready")) << m_first->errors("listen");
    const unsigned int taken = 20000 + m_first->uid() % 10000;

    // The second user's domain "clash" names the same port.
    for (const std::string& dir : {m_second->home() + "/.config", m_second->home() + "/.config/relaygate"}) {
        ASSERT_EQ(0, ::mkdir(dir.c_str(), 0700));
        ASSERT_EQ(0, ::chown(dir.c_str(), m_second->uid(), static_cast<gid_t>(-1)));
    }
    const std::string store = m_second->store("clash");
    { std::ofstream(store) << "[Relaygate]\nListeningPort=" << taken << "\n"; }
    ASSERT_EQ(0, ::chown(store.c_str(), m_second->uid(), static_cast<gid_t>(-1)));
    ASSERT_EQ(0, ::chmod(store.c_str(), 0600));

    pid_t post = m_second->relaygate({"--domain", "clash", "post", "held", "--text", "never"}, "clash");
    EXPECT_NE(0, waitForExit(post));
    const std::string errors = m_second->errors("clash");
    EXPECT_THAT(errors, HasSubstr("cannot listen on 127.0.0.1:" + std::to_string(taken) + ": the port is in use by uid " +
                                  std::to_string(m_first->uid()) + " (" + m_first->name() + ")"));
    EXPECT_THAT(errors, HasSubstr("ListeningPort in [Relaygate] of " + store));

    pid_t post2 = m_first->relaygate({"post", "held", "--text", "done"}, "post");
    EXPECT_EQ(0, waitForExit(post2)) << m_first->errors("post");
    EXPECT_EQ(0, waitForExit(listener)) << m_first->errors("listen");
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
