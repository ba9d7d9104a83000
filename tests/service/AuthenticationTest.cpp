// The challenge-and-answer exchange that opens a session.

#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <gmock/gmock.h>

#include "ServiceFixture.h"

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

namespace relaygate {
namespace testing {
namespace {

// Runs a real service process and takes clients through the exchange: ask for a challenge, read
// the secret from the file whose path comes back, and send that secret to get a session token. The
// cases cover the file's permissions, single use, wrong answers, expiry, an unsupported protocol,
// and what is left after a kill. A test calls start() before it uses a client; the last one writes
// the configuration and runs the program directly, because there the program is expected to exit
// by itself.
class AuthenticationTest : public ServiceTest {};

TEST_F(AuthenticationTest, ChallengeIsAPrivateFileHoldingALongSecret)
{
    start();
    auto session = client();
    SoapReply reply = session->getAuthChallenge();
    ASSERT_EQ(0, reply.errorCode()) << reply.http.body;
    std::string path = reply.text(kServiceNs, "ChallengePath");
    EXPECT_THAT(path, StartsWith(challengeDir() + "/"));

    struct stat file {};
    // lstat() does not follow a symbolic link, so a link at this path would fail the regular-file
    // check below instead of passing for its target.
    ASSERT_EQ(0, ::lstat(path.c_str(), &file));
    EXPECT_TRUE(S_ISREG(file.st_mode));
    // The mask 07777 keeps the set-ID and sticky bits along with the nine permission bits, so a
    // mode such as 04600 would fail too.
    EXPECT_EQ(0600u, file.st_mode & 07777);
    EXPECT_EQ(::geteuid(), file.st_uid);
    struct stat dir {};
    ASSERT_EQ(0, ::lstat(challengeDir().c_str(), &dir));
    EXPECT_TRUE(S_ISDIR(dir.st_mode));
    EXPECT_EQ(0700u, dir.st_mode & 07777);

    // 256 bits as hex, as documented, and a different secret in another
    // file each time.
    std::string secret = firstWordOf(path);
    EXPECT_THAT(secret, MatchesRegex("[0-9a-f]{64}"));
    std::string otherPath = session->getAuthChallenge().text(kServiceNs, "ChallengePath");
    EXPECT_NE(path, otherPath);
    EXPECT_NE(secret, firstWordOf(otherPath));
}

TEST_F(AuthenticationTest, RightAnswerOpensASessionOnceAndUsesTheChallengeUp)
{
    start();
    auto session = client();
    std::string path = session->getAuthChallenge().text(kServiceNs, "ChallengePath");
    // The file has to be read before the answer is sent, because the right answer removes it.
    std::string answer = firstWordOf(path);

    SoapReply opened = session->beginSession(answer);
    ASSERT_FALSE(opened.isFault()) << opened.http.body;
    std::string token = opened.text(kTypesNs, "Token");
    EXPECT_THAT(token, MatchesRegex("[0-9a-f]{32,}"));
    EXPECT_FALSE(boost::filesystem::exists(path)) << "an answered challenge leaves no file";
    EXPECT_EQ(0, client()->subscribe(token, "t").errorCode());

    // The answer was right a moment ago, so only its earlier use can make it a fault now.
    SoapReply replayed = client()->beginSession(answer);
    EXPECT_EQ("Client", replayed.faultCode()) << replayed.http.body;
}

TEST_F(AuthenticationTest, WrongOrMissingAnswerIsAClientFault)
{
    start();
    auto session = client();
    std::string path = session->getAuthChallenge().text(kServiceNs, "ChallengePath");
    std::string secret = firstWordOf(path);
    std::string flipped = secret;
    // Gives a different digit whatever the first one was ('a' becomes 'b', '7' becomes 'a') and
    // stays within lower-case hex, so the answer keeps the right form and length.
    flipped[0] = flipped[0] == 'a' ? 'b' : 'a';

    struct Case {
        const char* what;
        std::function<SoapReply(DispatcherClient&)> call;
    };
    // The lambdas capture flipped, secret and path by reference, so those must outlive this table.
    // The prefix case sends 16 of the 64 digits, and the longer one sends 65, so a comparison that
    // stops at the shorter length would be caught.
    const Case cases[] = {
        {"empty answer", [](DispatcherClient& c) { return c.beginSession(""); }},
        {"one digit changed", [&](DispatcherClient& c) { return c.beginSession(flipped); }},
        {"a prefix of the secret", [&](DispatcherClient& c) { return c.beginSession(secret.substr(0, 16)); }},
        {"the secret and more", [&](DispatcherClient& c) { return c.beginSession(secret + "0"); }},
        {"the file's name", [&](DispatcherClient& c) {
             return c.beginSession(boost::filesystem::path(path).stem().string());
         }},
        {"no answer at all", [](DispatcherClient& c) { return c.beginSessionWithoutAnswer(); }},
        {"empty BeginSession", [](DispatcherClient& c) { return c.call("BeginSession", "", "urn:#BeginSession"); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto fresh = client();
        SoapReply reply = c.call(*fresh);
        EXPECT_EQ("Client", reply.faultCode()) << reply.http.body;
        EXPECT_FALSE(reply.has(kTypesNs, "Token"));
    }
    // None of them used the challenge up.
    EXPECT_TRUE(boost::filesystem::exists(path));
    // The right answer still works after the wrong ones, so a failed try does not spend the
    // challenge.
    EXPECT_FALSE(client()->beginSession(secret).isFault());
}

TEST_F(AuthenticationTest, UnansweredChallengeExpires)
{
    start({{"ChallengeSeconds", "1"}});
    auto session = client();
    std::string path = session->getAuthChallenge().text(kServiceNs, "ChallengePath");
    // Read at once, since the file is to disappear about a second after it was made.
    std::string answer = firstWordOf(path);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Ends when the file is gone or after 20 seconds; the assertion below tells the two apart.
    while (boost::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_FALSE(boost::filesystem::exists(path));
    EXPECT_EQ("Client", client()->beginSession(answer).faultCode());
}

TEST_F(AuthenticationTest, UnsupportedProtocolGetsACodeAndNoChallenge)
{
    start();
    SoapReply reply = client()->getAuthChallenge(7);
    // The refusal is an ordinary response carrying an error code, not a SOAP Fault.
    EXPECT_FALSE(reply.isFault());
    EXPECT_EQ(22, reply.errorCode());
    EXPECT_TRUE(reply.text(kServiceNs, "ChallengePath").empty());
    EXPECT_TRUE(boost::filesystem::is_empty(challengeDir()));
}

TEST_F(AuthenticationTest, LeftoverChallengeFilesOfAKilledInstanceAreRemoved)
{
    start();
    std::string path = client()->getAuthChallenge().text(kServiceNs, "ChallengePath");
    std::string answer = firstWordOf(path);
    m_service->kill9();
    // If the kill had let the file be cleaned up, the rest of the test would prove nothing.
    ASSERT_TRUE(boost::filesystem::exists(path));

    // The new process object is built before the assignment destroys the old one, so the old
    // instance must already be dead here.
    m_service = std::make_unique<RelaygatedProcess>(m_domain);
    // Its secret is never accepted, and its file goes once the new instance
    // has its lock (the first thing it does with the directory).
    EXPECT_EQ("Client", client()->beginSession(answer).faultCode());
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (boost::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(boost::filesystem::exists(path));
}

TEST_F(AuthenticationTest, SymbolicLinkInPlaceOfTheChallengeDirectoryIsRefused)
{
    // The configuration is written without start(), so that the link can be put in place before
    // the program first runs.
    writeConfig({});
    std::string elsewhere = m_env.root() + "/elsewhere";
    ASSERT_TRUE(boost::filesystem::create_directory(elsewhere));
    boost::filesystem::create_symlink(elsewhere, challengeDir());
    RunResult run = runRelaygated({"--foreground", "--domain", m_domain});
    ASSERT_TRUE(run.exited);
    EXPECT_NE(0, run.exitCode);
    EXPECT_THAT(run.stderrText, HasSubstr("symbolic link"));
    // Nothing may have been written through the link before the program gave up.
    EXPECT_TRUE(boost::filesystem::is_empty(elsewhere));
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
