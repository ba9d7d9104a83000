// Reading the answer to a challenge: the first word of a file that the
// service names, read only when the file is a regular file of this user
// inside the challenge folder.

#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TestEnvironment.h"
#include "client/ChallengeFile.h"

namespace {

using relaygate::readChallengeAnswer;

// Returns the path so that a case can create its file and name it in one expression. The stream
// closes when the function returns, so the content is on file before the reader opens it.
std::string writeFile(const std::string& path, const std::string& content)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    return path;
}

class ChallengeFileTest : public ::testing::Test {
protected:
    // The two folders are siblings under the test's root, so a file in the second is reachable and
    // owned by the same user but lies outside the challenge folder.
    ChallengeFileTest() : m_dir(m_env.root() + "/challenges"), m_outside(m_env.root() + "/outside")
    {
        ::mkdir(m_dir.c_str(), 0700);
        ::mkdir(m_outside.c_str(), 0700);
    }

    // Declared before the two paths because members are initialised in declaration order and both
    // paths are built from its root.
    relaygate::testing::TestEnvironment m_env;
    const std::string m_dir;
    const std::string m_outside;
};

struct AnswerCase {
    // Used as the generated test's name, so it must be unique and free of spaces and punctuation.
    const char* name;
    // Prepares the file and returns the path the service would name.
    std::function<std::string(const std::string& dir, const std::string& outside)> prepare;
    // An empty string stands for every refusal as well as for a file without a word; the reader
    // reports no reason.
    std::string expected;
};

void PrintTo(const AnswerCase& c, std::ostream* os)
{
    *os << c.name;
}

class ChallengeAnswerTest : public ChallengeFileTest, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ChallengeAnswerTest, GivesTheExpectedAnswer)
{
    // The preparation runs inside the test and not when the cases are listed, because the folders
    // exist only once the fixture is built. It must come before the read, since it creates the
    // file.
    const std::string path = GetParam().prepare(m_dir, m_outside);
    EXPECT_EQ(GetParam().expected, readChallengeAnswer(path, m_dir));
}

// Has to be longer than kMaxChallengeAnswer, or the case that uses it would show no cut.
const std::string kLongWord(5000, 'x');

INSTANTIATE_TEST_SUITE_P(
    Files, ChallengeAnswerTest,
    ::testing::Values(
        AnswerCase{"FirstWordAfterBlankLines",
                   [](const std::string& dir, const std::string&) {
                       // Newlines, spaces and the tab are all skipped before the word; the space
                       // after "alpha" ends it, and the rest is ignored.
                       return writeFile(dir + "/c1", "\n\n  \t alpha beta\ngamma\n");
                   },
                   "alpha"},
        AnswerCase{"WordUpToEndOfFile",
                   [](const std::string& dir, const std::string&) {
                       // No white space follows the word, so the end of the file has to end it.
                       return writeFile(dir + "/c2", "5f3a9c");
                   },
                   "5f3a9c"},
        AnswerCase{"OnlyWhiteSpace",
                   [](const std::string& dir, const std::string&) {
                       return writeFile(dir + "/c3", " \n\t\r\n");
                   },
                   ""},
        AnswerCase{"LongWordCutAtTheLimit",
                   [](const std::string& dir, const std::string&) {
                       // The cut gives the first kMaxChallengeAnswer characters instead of
                       // refusing the file, and " tail" is never reached.
                       return writeFile(dir + "/c4", kLongWord + " tail");
                   },
                   std::string(relaygate::kMaxChallengeAnswer, 'x')},
        AnswerCase{"FileInASubfolder",
                   [](const std::string& dir, const std::string&) {
                       ::mkdir((dir + "/sub").c_str(), 0700);
                       // Being inside the folder means at any depth, not only directly in it.
                       return writeFile(dir + "/sub/c5", "nested");
                   },
                   "nested"},
        AnswerCase{"LinkThatStaysInside",
                   [](const std::string& dir, const std::string&) {
                       writeFile(dir + "/real", "inside");
                       ::symlink((dir + "/real").c_str(), (dir + "/alias").c_str());
                       // A link is not refused for being a link; what counts is where it leads,
                       // and this target is in the folder.
                       return dir + "/alias";
                   },
                   "inside"},
        AnswerCase{"MissingFile",
                   [](const std::string& dir, const std::string&) { return dir + "/absent"; },
                   ""},
        AnswerCase{"EmptyPath", [](const std::string&, const std::string&) { return std::string(); },
                   ""},
        AnswerCase{"FileOutsideTheFolder",
                   [](const std::string&, const std::string& outside) {
                       return writeFile(outside + "/secret", "harvested");
                   },
                   ""},
        AnswerCase{"DotDotOutOfTheFolder",
                   [](const std::string& dir, const std::string& outside) {
                       writeFile(outside + "/secret", "harvested");
                       // As text this path starts with the challenge folder, so a comparison of
                       // the unresolved string would accept it. Resolved, it is the file in the
                       // outside folder.
                       return dir + "/../outside/secret";
                   },
                   ""},
        AnswerCase{"SiblingFolderSharingThePrefix",
                   [](const std::string& dir, const std::string&) {
                       ::mkdir((dir + "-evil").c_str(), 0700);
                       // With a folder ".../challenges" this path is ".../challenges-evil/c". A
                       // prefix comparison that does not also require a separator after the
                       // folder's name would take it as inside.
                       return writeFile(dir + "-evil/c", "harvested");
                   },
                   ""},
        AnswerCase{"LinkPointingOut",
                   [](const std::string& dir, const std::string& outside) {
                       writeFile(outside + "/secret", "harvested");
                       ::symlink((outside + "/secret").c_str(), (dir + "/link").c_str());
                       // The counterpart of the link that stays inside: the link itself is in the
                       // folder, but its target is not.
                       return dir + "/link";
                   },
                   ""},
        AnswerCase{"LinkToDevZero",
                   [](const std::string& dir, const std::string&) {
                       ::symlink("/dev/zero", (dir + "/zero").c_str());
                       // The device never reaches an end of file and holds no white space, so
                       // reading it for a word without a limit would not finish.
                       return dir + "/zero";
                   },
                   ""},
        AnswerCase{"DevZeroItself",
                   [](const std::string&, const std::string&) { return std::string("/dev/zero"); },
                   ""},
        AnswerCase{"FifoWithoutWriter",
                   [](const std::string& dir, const std::string&) {
                       ::mkfifo((dir + "/fifo").c_str(), 0600);
                       // Opening a FIFO for reading normally blocks until a writer appears, so
                       // this case would hang if the reader opened it that way.
                       return dir + "/fifo";
                   },
                   ""},
        AnswerCase{"Folder",
                   [](const std::string& dir, const std::string&) {
                       ::mkdir((dir + "/folder").c_str(), 0700);
                       return dir + "/folder";
                   },
                   ""},
        AnswerCase{"TheChallengeFolderItself",
                   [](const std::string& dir, const std::string&) { return dir; }, ""}),
    [](const ::testing::TestParamInfo<AnswerCase>& info) { return std::string(info.param.name); });

TEST_F(ChallengeFileTest, FileOfAnotherUserGivesNoAnswer)
{
    // Only root may give a file away, so the test is skipped for an ordinary user.
    if (::geteuid() != 0)
        GTEST_SKIP() << "handing a file to another user needs root";
    const std::string path = writeFile(m_dir + "/foreign", "theirs");
    ASSERT_EQ(0, ::chown(path.c_str(), 65534, 65534));
    // The file is regular, inside the folder and readable for root whatever its mode, so its owner
    // is what leads to the empty answer.
    EXPECT_EQ("", readChallengeAnswer(path, m_dir));
}

TEST_F(ChallengeFileTest, NoFolderMeansNoAnswer)
{
    // A file that would be answered with its own folder, so both results below depend on the
    // folder argument alone.
    const std::string path = writeFile(m_dir + "/c", "word");
    EXPECT_EQ("", readChallengeAnswer(path, ""));
    EXPECT_EQ("", readChallengeAnswer(path, m_env.root() + "/missing-folder"));
}

TEST_F(ChallengeFileTest, FifoWithAWriterIsStillRefused)
{
    // A writer makes the FIFO readable; it must still not be read.
    const std::string path = m_dir + "/fifo";
    ASSERT_EQ(0, ::mkfifo(path.c_str(), 0600));
    // The reading end must be opened first: a non-blocking open for writing fails on a FIFO that
    // has no reader. Opened non-blocking, the reading end does not wait for a writer.
    int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    ASSERT_GE(reader, 0);
    int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(4, ::write(writer, "word", 4));
    // Both descriptors are still open here, so the four bytes are waiting in the FIFO and a read
    // would return "word" at once.
    EXPECT_EQ("", readChallengeAnswer(path, m_dir));
    ::close(writer);
    ::close(reader);
}

TEST_F(ChallengeFileTest, FolderGivenThroughALinkIsResolvedFirst)
{
    const std::string link = m_env.root() + "/challenges-link";
    ASSERT_EQ(0, ::symlink(m_dir.c_str(), link.c_str()));
    const std::string path = writeFile(m_dir + "/c", "through");
    EXPECT_EQ("through", readChallengeAnswer(link + "/c", link));
    // The file is named by its real path and the folder by the link, so the two share no textual
    // prefix. They match only once the folder has been resolved too.
    EXPECT_EQ("through", readChallengeAnswer(path, link));
}

}  // namespace
