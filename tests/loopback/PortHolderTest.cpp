/*
 * Checks loopback::portHolder, which finds the user id holding a local TCP port. The first test
 * writes made-up tcp and tcp6 tables into a temporary folder and passes that folder as the third
 * argument; the second leaves the argument out and asks about a socket this process really listens
 * on. The entry helpers each build one table line, so a case is a header followed by just the
 * lines it needs.
 */
#include <loopback/PortHolder.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

const std::string kHeader4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
const std::string kHeader6 =
    "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
    "tm->when retrnsmt   uid  timeout inode\n";

// A folder with a tcp and a tcp6 table of the kernel's format.
class Tables {
public:
    Tables(const std::string& tcp, const std::string& tcp6)
    {
        // mkdtemp replaces the X characters in place, so the pattern has to be a writable array
        // and not a string literal.
        char pattern[] = "/tmp/port-holder-XXXXXX";
        m_dir = ::mkdtemp(pattern);
        write("tcp", tcp);
        write("tcp6", tcp6);
    }
    // rmdir removes only an empty folder, so both files go first. Unlinking a table that was never
    // written merely fails, and the result is ignored.
    ~Tables()
    {
        ::unlink((m_dir + "/tcp").c_str());
        ::unlink((m_dir + "/tcp6").c_str());
        ::rmdir(m_dir.c_str());
    }
    const std::string& dir() const { return m_dir; }

private:
    void write(const std::string& name, const std::string& text)
    {
        if (text.empty())
            return;   // the table is missing
        std::ofstream(m_dir + "/" + name) << text;
    }
    std::string m_dir;
};

std::string entry4(const char* local, const char* state, unsigned uid, unsigned long inode)
{
    return std::string("   0: ") + local + " 00000000:0000 " + state +
           " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) + " 0 " + std::to_string(inode) +
           " 1 0000000000000000 100 0 0 10 0\n";
}

std::string entry6(const char* local, const char* state, unsigned uid, unsigned long inode)
{
    return std::string("   0: ") + local + " 00000000000000000000000000000000:0000 " + state +
           " 00000000:00000000 00:00000000 00000000 " + std::to_string(uid) + " 0 " + std::to_string(inode) +
           " 1 0000000000000000 100 0 0 10 0\n";
}

}  // namespace

// Port 16996 is 0x4264.
TEST(PortHolder, FindsTheOwnerInTheKernelsTables)
{
    // In the case where the listener wins, the connection's line (user 1004) stands before the
    // listener's (1005), so a lookup that stopped at its first match would fail.
    const struct {
        const char* name;
        std::string tcp;
        std::string tcp6;
        bool found;
        uid_t holder;
    } cases[] = {
        {"a listener on loopback", kHeader4 + entry4("0100007F:4264", "0A", 1001, 7), kHeader6, true, 1001},
        {"a listener on every address", kHeader4 + entry4("00000000:4264", "0A", 1002, 7), kHeader6, true, 1002},
        {"an IPv6 listener only", kHeader4,
         kHeader6 + entry6("00000000000000000000000000000000:4264", "0A", 1003, 9), true, 1003},
        {"the listener wins over a connection from the port",
         kHeader4 + entry4("0100007F:4264", "01", 1004, 5) + entry4("0100007F:4264", "0A", 1005, 6), kHeader6,
         true, 1005},
        {"a connection bound to the port, no listener", kHeader4 + entry4("0100007F:4264", "01", 1006, 5), kHeader6,
         true, 1006},
        {"a closed connection has no owner (inode 0)", kHeader4 + entry4("0100007F:4264", "06", 0, 0), kHeader6,
         false, 0},
        {"another port", kHeader4 + entry4("0100007F:4265", "0A", 1007, 7), kHeader6, false, 0},
        {"a garbled line is passed over",
         kHeader4 + "   0: garbage\n" + entry4("0100007F:4264", "0A", 1008, 7), kHeader6, true, 1008},
        {"no tables at all", "", "", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Tables tables(c.tcp, c.tcp6);
        // No case expects 424242, so a found case passes only if portHolder really stores the
        // user.
        uid_t holder = 424242;
        EXPECT_EQ(c.found, loopback::portHolder(16996, holder, tables.dir()));
        if (c.found) {
            EXPECT_EQ(c.holder, holder);
        }
    }
}

// The machine's own tables name this process's user for a port it listens on.
TEST(PortHolder, NamesThisUserForItsOwnListener)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    // The zeroed port makes bind choose a free one. getsockname then overwrites address with that
    // port, in network byte order, hence the ntohs below.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(0, ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address));
    ASSERT_EQ(0, ::listen(fd, 1));
    socklen_t length = sizeof address;
    ASSERT_EQ(0, ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length));
    uid_t holder = 424242;
    EXPECT_TRUE(loopback::portHolder(ntohs(address.sin_port), holder));
    EXPECT_EQ(::geteuid(), holder);
    ::close(fd);
}
