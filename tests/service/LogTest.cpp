// The log file: where it may live, how it rotates, what its lines may hold.

#include <fstream>
#include <iterator>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>

#include "ServiceFixture.h"
#include "ThrowawayUser.h"

namespace relaygate {
namespace testing {
namespace {

using ::testing::HasSubstr;

// Returns the whole file as one string. A file that cannot be opened gives an empty string, which
// fails a HasSubstr check but passes a check that some byte is absent.
std::string fileText(const std::string& path)
{
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

class LogTest : public ServiceTest {};

TEST_F(LogTest, ALogFileInADirectoryAnotherUserControlsIsRefused)
{
    ThrowawayUser other;
    if (!other.available())
        GTEST_SKIP() << other.reason();
    struct Case {
        const char* name;
        mode_t mode;
    };
    // Another user's directory: shared and sticky like /tmp, or private.
    const Case cases[] = {{"shared", 01777}, {"private", 0755}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The case name is also the directory name, so two cases must not share one: the second
        // mkdir would fail.
        const std::string directory = m_env.root() + "/" + c.name;
        ASSERT_EQ(0, ::mkdir(directory.c_str(), 0700));
        ASSERT_EQ(0, ::chown(directory.c_str(), other.uid(), static_cast<gid_t>(-1)));
        // The mode is set last and by chmod because mkdir's mode is cut by the umask: under 022,
        // the 0777 part of 01777 would come out as 0755 and the directory would not be shared.
        ASSERT_EQ(0, ::chmod(directory.c_str(), c.mode));
        writeConfig({{"LogFile", directory + "/relaygated.log"}});
        RunResult run = runRelaygated({"--foreground", "--domain", m_domain});
        ASSERT_TRUE(run.exited);
        EXPECT_NE(0, run.exitCode);
        EXPECT_THAT(run.stderrText, HasSubstr("LogFile"));
        EXPECT_THAT(run.stderrText, HasSubstr(directory));
        // A refused start must also leave no lock held behind it.
        EXPECT_FALSE(lockHeld());
    }
}

TEST_F(LogTest, RotationReplacesWhatAnotherUserPlacedUnderTheOldNameWithoutFollowingIt)
{
    ThrowawayUser other;
    if (!other.available())
        GTEST_SKIP() << other.reason();
    // Our directory, which others may write to (sticky, like /tmp).
    const std::string directory = m_env.root() + "/shared";
    ASSERT_EQ(0, ::mkdir(directory.c_str(), 0700));
    ASSERT_EQ(0, ::chmod(directory.c_str(), 01777));
    const std::string logFile = directory + "/relaygated.log";
    const std::string victim = m_env.root() + "/victim";
    { std::ofstream(victim) << "untouched\n"; }
    ASSERT_EQ(0, ::symlink(victim.c_str(), (logFile + ".1").c_str()));
    // lchown changes the owner of the link itself; chown would follow it and give the victim file
    // away instead.
    ASSERT_EQ(0, ::lchown((logFile + ".1").c_str(), other.uid(), static_cast<gid_t>(-1)));

    constexpr std::size_t kLogBytes = 4096;
    start({{"LogFile", logFile}, {"LogLevel", "debug"}, {"LogFileBytes", std::to_string(kLogBytes)}});
    auto session = client();
    std::string token = session->authenticate();
    // For the log to pass 4096 bytes, 100 subscriptions must log about 41 bytes each. The text
    // matched below gives only 23 or 24 of them, the rest of each line must bring the others.
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(0, session->subscribe(token, "rotation-" + std::to_string(i)).errorCode());

    struct stat rotated {};
    // lstat does not follow a link, so a planted link still in place shows as a link. With stat
    // the check would see the victim, which is a regular file too.
    ASSERT_EQ(0, ::lstat((logFile + ".1").c_str(), &rotated));
    EXPECT_TRUE(S_ISREG(rotated.st_mode)) << "the rotated name is still what the other user placed";
    EXPECT_EQ(::geteuid(), rotated.st_uid);
    EXPECT_EQ(0600u, rotated.st_mode & 07777);
    EXPECT_THAT(fileText(logFile + ".1"), HasSubstr("subscribed \"rotation-"));
    EXPECT_EQ("untouched\n", fileText(victim));
    struct stat current {};
    ASSERT_EQ(0, ::stat(logFile.c_str(), &current));
    // The slack makes the limit 4096 + 512 = 4608 bytes.
    EXPECT_LE(static_cast<std::size_t>(current.st_size), kLogBytes + 512) << "the log grew past its bound";
    EXPECT_EQ(::geteuid(), current.st_uid);
}

TEST_F(LogTest, ControlBytesOfATopicAreWrittenEscaped)
{
    const std::string logFile = m_env.root() + "/relaygated.log";
    start({{"LogFile", logFile}, {"LogLevel", "debug"}, {"PollHoldSeconds", "0"}});
    auto session = client();
    std::string token = session->authenticate();
    // A hex escape takes in every hex digit after it; here the bracket and the letter t end the
    // two escapes, so the topic holds the single bytes 0x1b, 0x07 and 0x09.
    ASSERT_EQ(0, session->subscribe(token, "red\x1b[31m\x07tab\tend").errorCode());
    ASSERT_FALSE(session->endSession(token).isFault());
    int waitStatus = m_service->terminate();
    ASSERT_TRUE(WIFEXITED(waitStatus));

    // Read only after the process has exited, so no line can still be on its way.
    const std::string log = fileText(logFile);
    EXPECT_THAT(log, HasSubstr("subscribed \"red\\x1b[31m\\x07tab\\x09end\""));
    // The newline is not in this list because it ends the log's own lines.
    for (char control : {'\x1b', '\x07', '\t', '\r'})
        EXPECT_EQ(std::string::npos, log.find(control)) << "raw byte " << static_cast<int>(control);
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
