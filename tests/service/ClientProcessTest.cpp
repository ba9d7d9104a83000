// How the service names the process behind a connection: the reading of
// /proc/PID/stat, and the lookup from a socket to the process holding it.

#include <cstdint>
#include <fstream>
#include <ostream>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ClientProcess.h"
#include "PeerProcesses.h"

namespace relaygate {
namespace service {
namespace {

// Checks two steps that lead from a socket to a process name: parsing a line of /proc/PID/stat,
// and finding which process holds a socket by its inode. The parser is run over a table of lines,
// good and broken. The lookup is run on real loopback sockets held by this test process, so its
// own pid, uid, start time and name are the expected answers. Time is passed to the lookup as an
// argument, which lets a test move past the reread limit without waiting.
struct StatCase {
    const char* name;
    std::string stat;
    // When false, the two fields below are not compared.
    bool parsed;
    std::uint64_t startTime;
    std::string program;
};

// The fields after the name up to the start time (field 22), which is 4242.
const std::string kFields = " S 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 4242 1000 10";

// GoogleTest finds this by argument type and prints the case's name in messages in place of a dump
// of the struct.
void PrintTo(const StatCase& c, std::ostream* out)
{
    *out << c.name;
}

class StatParsing : public ::testing::TestWithParam<StatCase> {};

TEST_P(StatParsing, FindsTheStartTimeAfterTheLastParenthesis)
{
    const StatCase& c = GetParam();
    std::uint64_t startTime = 0;
    std::string program;
    ASSERT_EQ(c.parsed, parseProcessStat(c.stat, startTime, program));
    if (c.parsed) {
        EXPECT_EQ(c.startTime, startTime);
        EXPECT_EQ(c.program, program);
    }
}

// The name runs from the first opening parenthesis to the last closing one, so "123 (a) (b c)"
// gives "a) (b c". In FieldsInTheName, a parser that stopped at the first closing one would count
// "S 1 1 9)" as fields and read 20 as the start time instead of 4242. A number with a tail, such
// as 42a, is refused whole, as is a second blank between fields.
INSTANTIATE_TEST_SUITE_P(
    Lines, StatParsing,
    ::testing::Values(StatCase{"Plain", "123 (relaygate)" + kFields + "\n", true, 4242, "relaygate"},
                      StatCase{"BlanksAndParentheses", "123 (a) (b c)" + kFields, true, 4242, "a) (b c"},
                      StatCase{"FieldsInTheName", "123 (x) S 1 1 9)" + kFields, true, 4242, "x) S 1 1 9"},
                      StatCase{"EmptyName", "123 ()" + kFields, true, 4242, ""},
                      StatCase{"CutBeforeTheStartTime", "123 (x) S 1 1 1 0 -1 4194560 100", false, 0, ""},
                      StatCase{"NoParentheses", "123 x" + kFields, false, 0, ""},
                      StatCase{"StartTimeNotANumber",
                               "123 (x) S 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 42a 1000", false, 0, ""},
                      StatCase{"DoubleBlank", "123 (x)  S 1 1 1 0 -1 4194560 100 0 0 0 1 2 0 0 20 0 1 0 4242", false,
                               0, ""},
                      StatCase{"Empty", "", false, 0, ""}),
    [](const ::testing::TestParamInfo<StatCase>& info) { return std::string(info.param.name); });

std::string readFile(const std::string& path)
{
    // Reads up to the end of the file instead of asking for its size, which /proc reports as 0. A
    // file that cannot be opened gives an empty string.
    std::ifstream in(path);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Linux identifies a socket in /proc by this inode number. A failed fstat() gives 0.
std::uint64_t inodeOf(int fd)
{
    struct stat info {};
    return ::fstat(fd, &info) == 0 ? static_cast<std::uint64_t>(info.st_ino) : 0;
}

// A connected pair of loopback sockets, both in this process.
class ConnectedPair {
public:
    // Any failing step leaves server at -1, so a test needs to check only that one before it uses
    // the pair.
    ConnectedPair()
    {
        listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        // The port is 0 at bind(), so the kernel picks a free one; getsockname() then writes it
        // into address, which connect() needs below.
        if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 1) != 0 ||
            ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
            return;
        client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // One thread can do both ends, because the kernel completes the connection into the
        // listener's queue before accept4() is called.
        if (::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
            return;
        server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    ~ConnectedPair()
    {
        // Skips descriptors that were never opened, which are still -1.
        for (int fd : {client, server, listener})
            if (fd >= 0)
                ::close(fd);
    }
    int listener = -1;
    int client = -1;
    int server = -1;
};

TEST(ClientProcessLookup, ASocketOfThisProcessNamesItsPidStartAndName)
{
    ConnectedPair pair;
    ASSERT_GE(pair.server, 0);
    PeerProcesses peers;
    const ClientProcess process = peers.clientProcess(::geteuid(), inodeOf(pair.client), PeerProcesses::Clock::now());
    ASSERT_TRUE(process.known());
    EXPECT_EQ(static_cast<std::uint64_t>(::getpid()), process.pid);
    EXPECT_EQ(::geteuid(), process.uid);
    std::uint64_t startTime = 0;
    std::string program;
    // The expected start time comes through the same parser, which the table above checks on its
    // own.
    ASSERT_TRUE(parseProcessStat(readFile("/proc/self/stat"), startTime, program));
    EXPECT_EQ(startTime, process.startTime);
    std::string comm = readFile("/proc/self/comm");
    // The file ends with a line feed that the name in stat does not have: for "abc\n" the last
    // other character is at 2, so the text is cut from 3.
    comm.erase(comm.find_last_not_of('\n') + 1);
    EXPECT_EQ(comm, process.program);
}

TEST(ClientProcessLookup, ASocketNoLongerHeldIsUnknownEvenWhenTheTableStillNamesIt)
{
    PeerProcesses peers;
    std::uint64_t inode = 0;
    {
        // The pair lives only in this block, so its sockets are closed before the checks that
        // follow, while the inode number is kept outside.
        ConnectedPair pair;
        ASSERT_GE(pair.server, 0);
        inode = inodeOf(pair.client);
        ASSERT_EQ(static_cast<std::uint64_t>(::getpid()), peers.processOf(inode, PeerProcesses::Clock::now()));
    }
    // The table read above still says this process holds it.
    EXPECT_EQ(static_cast<std::uint64_t>(::getpid()), peers.knownProcessOf(inode));
    // The lookup has to confirm the table's answer against what the process holds now. A stale
    // entry alone must not name a process.
    EXPECT_FALSE(peers.clientProcess(::geteuid(), inode, PeerProcesses::Clock::now()).known());
}

TEST(ClientProcessLookup, WithinTheRereadLimitANewSocketIsUnknownNotGuessed)
{
    PeerProcesses peers(std::chrono::hours(1));
    ConnectedPair first;
    ASSERT_GE(first.server, 0);
    // One moment is used for both lookups, so no time passes between them as far as the reread
    // limit is concerned.
    const auto now = PeerProcesses::Clock::now();
    // This lookup reads the table, and the second pair is opened only afterwards, so the table
    // cannot contain it.
    ASSERT_TRUE(peers.clientProcess(::geteuid(), inodeOf(first.client), now).known());
    ConnectedPair second;
    ASSERT_GE(second.server, 0);
    EXPECT_FALSE(peers.clientProcess(::geteuid(), inodeOf(second.client), now).known());
    // Two hours is past the one-hour limit, so the table may be read again and now includes the
    // second socket.
    EXPECT_TRUE(peers.clientProcess(::geteuid(), inodeOf(second.client), now + std::chrono::hours(2)).known());
}

}  // namespace
}  // namespace service
}  // namespace relaygate
