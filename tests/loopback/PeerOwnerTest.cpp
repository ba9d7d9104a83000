// Who owns the far end of a loopback connection, as the kernel says: our own
// user for our own sockets, the other user for theirs, and no answer for a
// socket that has no far end.

#include <loopback/PeerOwner.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "TestEnvironment.h"
#include "ThrowawayUser.h"

using relaygate::testing::TestEnvironment;
using relaygate::testing::ThrowawayUser;

namespace {

class Socket {
public:
    explicit Socket(int fd = -1) : m_fd(fd) {}
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Socket(Socket&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    Socket& operator=(Socket&& other) noexcept
    {
        std::swap(m_fd, other.m_fd);
        return *this;
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

sockaddr_in loopbackAddress(unsigned short port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

Socket listenOn(unsigned short& port)
{
    Socket listener(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = loopbackAddress(0);
    if (::bind(listener.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener.fd(), 8) != 0)
        return Socket();
    socklen_t length = sizeof address;
    ::getsockname(listener.fd(), reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(address.sin_port);
    return listener;
}

Socket connectTo(unsigned short port)
{
    Socket client(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address = loopbackAddress(port);
    if (::connect(client.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return Socket();
    return client;
}

// Connects until something listens on the port, for up to ten seconds.
Socket connectWhenListening(unsigned short port)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        Socket client = connectTo(port);
        if (client.fd() >= 0 || std::chrono::steady_clock::now() > deadline)
            return client;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

const char kPythonListener[] =
    "import socket,sys\n"
    "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(8)\n"
    "c,_=s.accept(); c.recv(1)\n";

const char kPythonClient[] =
    "import socket,sys,time\n"
    "c=socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
    "c.recv(1)\n";

}  // namespace

TEST(PeerOwner, OwnSocketsBelongToThisUserOnBothSidesBeforeAndAfterAccept)
{
    unsigned short port = 0;
    Socket listener = listenOn(port);
    ASSERT_GE(listener.fd(), 0);
    Socket client = connectTo(port);
    ASSERT_GE(client.fd(), 0);

    uid_t owner = 12345;
    std::string error;
    ASSERT_TRUE(loopback::serviceOwner(client.fd(), owner, error)) << error;
    EXPECT_EQ(owner, ::geteuid());

    Socket accepted(::accept(listener.fd(), nullptr, nullptr));
    ASSERT_GE(accepted.fd(), 0);
    owner = 12345;
    ASSERT_TRUE(loopback::serviceOwner(client.fd(), owner, error)) << error;
    EXPECT_EQ(owner, ::geteuid());
    owner = 12345;
    ASSERT_TRUE(loopback::clientOwner(accepted.fd(), owner, error)) << error;
    EXPECT_EQ(owner, ::geteuid());
}

TEST(PeerOwner, AClientThatLeftHasNoOwner)
{
    unsigned short port = 0;
    Socket listener = listenOn(port);
    Socket accepted;
    {
        Socket client = connectTo(port);
        ASSERT_GE(client.fd(), 0);
        accepted = Socket(::accept(listener.fd(), nullptr, nullptr));
        ASSERT_GE(accepted.fd(), 0);
        // The client closes first, so its end goes to TIME_WAIT after the
        // service closes too; before that it is FIN_WAIT2, still a full
        // socket, so close both to reach the state that carries no owner.
        linger abort{1, 0};
        ::setsockopt(client.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    uid_t owner = 12345;
    std::string error;
    EXPECT_FALSE(loopback::clientOwner(accepted.fd(), owner, error));
    EXPECT_NE(error, "");
    EXPECT_EQ(owner, 12345u);
}

TEST(PeerOwner, ASocketWithoutAFarEndIsRefused)
{
    Socket lonely(::socket(AF_INET, SOCK_STREAM, 0));
    uid_t owner = 12345;
    std::string error;
    EXPECT_FALSE(loopback::serviceOwner(lonely.fd(), owner, error));
    EXPECT_NE(error.find("no two ends"), std::string::npos) << error;
    EXPECT_FALSE(loopback::clientOwner(lonely.fd(), owner, error));
    EXPECT_EQ(owner, 12345u);
}

TEST(PeerOwner, OnlyThisUserAndRootAreTrusted)
{
    std::string error;
    EXPECT_TRUE(loopback::isTrustedOwner(::geteuid(), error));
    EXPECT_TRUE(loopback::isTrustedOwner(0, error));
    const uid_t stranger = ::geteuid() + 4242;
    EXPECT_FALSE(loopback::isTrustedOwner(stranger, error));
    EXPECT_NE(error.find(std::to_string(stranger)), std::string::npos) << error;
}

TEST(PeerOwner, AnotherUsersListenerIsSeenAsTheirs)
{
    ThrowawayUser other;
    if (!other.available())
        GTEST_SKIP() << other.reason();
    const unsigned short port = TestEnvironment::freePort();
    other.spawn({"/usr/bin/python3", "-c", kPythonListener, std::to_string(port)});
    Socket client = connectWhenListening(port);
    ASSERT_GE(client.fd(), 0);
    uid_t owner = 0;
    std::string error;
    ASSERT_TRUE(loopback::serviceOwner(client.fd(), owner, error)) << error;
    EXPECT_EQ(owner, other.uid());
    EXPECT_FALSE(loopback::isTrustedOwner(owner, error));
}

TEST(PeerOwner, AnotherUsersClientIsSeenAsTheirs)
{
    ThrowawayUser other;
    if (!other.available())
        GTEST_SKIP() << other.reason();
    unsigned short port = 0;
    Socket listener = listenOn(port);
    ASSERT_GE(listener.fd(), 0);
    other.spawn({"/usr/bin/python3", "-c", kPythonClient, std::to_string(port)});
    Socket accepted(::accept(listener.fd(), nullptr, nullptr));
    ASSERT_GE(accepted.fd(), 0);
    uid_t owner = 0;
    std::string error;
    ASSERT_TRUE(loopback::clientOwner(accepted.fd(), owner, error)) << error;
    EXPECT_EQ(owner, other.uid());
}
