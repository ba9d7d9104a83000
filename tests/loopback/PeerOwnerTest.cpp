// Who owns the far end of a loopback connection, as the kernel says: our own
// user for our own sockets, the other user for theirs, and no answer for a
// socket that has no far end.

#include <loopback/PeerOwner.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include <functional>
#include <optional>

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "SocketStates.h"
#include "TestEnvironment.h"
#include "ThrowawayUser.h"

using relaygate::testing::TestEnvironment;
using relaygate::testing::ThrowawayUser;
using relaygate::testing::waitUntilNoSocketIn;

namespace {

// Owns one descriptor and closes it on destruction; -1 stands for none. It can be moved but not
// copied, so a descriptor is closed only once.
class Socket {
public:
    explicit Socket(int fd = -1) : m_fd(fd) {}
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    Socket(Socket&& other) noexcept : m_fd(other.m_fd) { other.m_fd = -1; }
    // Swaps instead of closing: the old descriptor passes to the right-hand side. With a temporary
    // there, as in client = Socket(), it is closed when that statement ends, which the cases below
    // use to close at a chosen moment.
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

// Address and port are stored in network byte order, as the socket calls expect; port 0 lets the
// kernel choose.
sockaddr_in loopbackAddress(unsigned short port)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    return address;
}

// Binds to port 0 and then asks the kernel which port it picked, so that parallel tests do not
// collide. On failure it returns an empty Socket and leaves port as it was.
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

// Returns a connected socket, or an empty one when a step fails. With fromPort set, the client end
// is bound to that port before connecting; otherwise the kernel chooses one.
Socket connectTo(unsigned short port, unsigned short fromPort = 0)
{
    Socket client(::socket(AF_INET, SOCK_STREAM, 0));
    if (fromPort != 0) {
        // Only has an effect on the bind if it is set before it.
        int yes = 1;
        ::setsockopt(client.fd(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        sockaddr_in local = loopbackAddress(fromPort);
        if (::bind(client.fd(), reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
            return Socket();
    }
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
        // Each try uses a fresh socket, and a failed one is closed on the way. After the deadline
        // the last, empty Socket is returned, so callers must check its descriptor.
        Socket client = connectTo(port);
        if (client.fd() >= 0 || std::chrono::steady_clock::now() > deadline)
            return client;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

unsigned short localPort(int fd)
{
    sockaddr_in address{};
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    return ntohs(address.sin_port);
}

// Closes at once with a reset, leaving no entry of the socket behind.
void resetAndClose(Socket& socket)
{
    // Lingering switched on with a time of zero makes close send a reset and drop the connection,
    // without the FIN and TIME_WAIT states of an ordinary close.
    linger abort{1, 0};
    ::setsockopt(socket.fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    // The assignment is what closes: the descriptor moves into the temporary, which is destroyed
    // at the end of the statement.
    socket = Socket();
}

// True once the listener has a connection ready to be accepted.
bool waitForPendingConnection(int listener)
{
    // A listening socket polls as readable when a connection waits in its queue. The wait ends
    // after 10000 milliseconds, and a timeout returns false.
    pollfd ready{listener, POLLIN, 0};
    return ::poll(&ready, 1, 10000) == 1;
}

// Returns the raw wait status, to be read with WIFEXITED and WEXITSTATUS. A wait interrupted by a
// signal is repeated, as the child may still be running.
int waitForExit(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Takes one connection and then blocks in recv, so the process goes on holding its end while the
// test asks about it.
const char kPythonListener[] =
    "import socket,sys\n"
    "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind(('127.0.0.1', int(sys.argv[1]))); s.listen(8)\n"
    "c,_=s.accept(); c.recv(1)\n";

// Blocks in recv after connecting, so the other user's process still holds the client end when the
// service asks.
const char kPythonClient[] =
    "import socket,sys,time\n"
    "c=socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
    "c.recv(1)\n";

// Writes a request and leaves before anyone took the connection.
const char kPythonClientThatLeaves[] =
    "import socket,sys\n"
    "c=socket.create_connection(('127.0.0.1', int(sys.argv[1])))\n"
    "c.sendall(b'POST /Relaygate HTTP/1.1\\r\\nContent-Length: 2\\r\\n\\r\\n<>')\n"
    "c.close()\n";

}  // namespace

// Asks from both ends of one connection: serviceOwner gets the client's descriptor and names the
// owner of the service's end, clientOwner the reverse. The first question comes before accept,
// when the connection is only in the listener's queue.
TEST(PeerOwner, OwnSocketsBelongToThisUserOnBothSidesBeforeAndAfterAccept)
{
    unsigned short port = 0;
    Socket listener = listenOn(port);
    ASSERT_GE(listener.fd(), 0);
    Socket client = connectTo(port);
    ASSERT_GE(client.fd(), 0);

    // A value unlike the expected one, set again before each question, so that a call which
    // succeeds without filling in the owner is noticed.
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

// One end of a connection in a given state, as the kernel's table holds it,
// and what each side may conclude about the other.
struct SocketStateCase {
    const char* name;
    // The test is skipped when this is set and no second user can be had.
    bool needsOtherUser;
    // Sets the state up; returns the socket to ask and whether to ask as the
    // service (clientOwner) or as the client (serviceOwner).
    std::function<void(ThrowawayUser* other, Socket& listener, Socket& kept, Socket& asked, bool& askAsService)>
        arrange;
    // When false, the call must fail, give an error text and leave the owner untouched.
    bool answered;   // an owner is named
    // Read only when an answer is expected; the refused cases fill it in without effect.
    enum Owner { Self, Other } owner;
};

class PeerOwnerStates : public ::testing::TestWithParam<SocketStateCase> {};

// Lets the row build its connection state, asks once from the chosen side, and compares both the
// answer and, where there is one, the owner.
TEST_P(PeerOwnerStates, OnlyASocketAProcessHoldsHasAnOwner)
{
    const SocketStateCase& state = GetParam();
    // Declared before the sockets, so the other user's object is destroyed after they are closed.
    std::optional<ThrowawayUser> other;
    if (state.needsOtherUser) {
        other.emplace();
        if (!other->available())
            GTEST_SKIP() << other->reason();
    }
    // The sockets live here and not in the row's function, because closing one when that function
    // returns would change the state before the question is asked.
    Socket listener;
    Socket kept;
    Socket asked;
    bool askAsService = true;
    state.arrange(other ? &*other : nullptr, listener, kept, asked, askAsService);
    // A failed ASSERT or a GTEST_SKIP inside the row's function returns only from that function,
    // so the test has to stop here itself.
    if (::testing::Test::HasFatalFailure() || ::testing::Test::IsSkipped())
        return;
    ASSERT_GE(asked.fd(), 0);

    uid_t owner = 12345;
    std::string error;
    bool answered = askAsService ? loopback::clientOwner(asked.fd(), owner, error)
                                 : loopback::serviceOwner(asked.fd(), owner, error);
    ASSERT_EQ(state.answered, answered) << error << " (owner " << owner << ")";
    if (answered) {
        // The other user exists only when needsOtherUser is set; the rows that expect Other set it
        // too, so this never reads an empty optional.
        EXPECT_EQ(state.owner == SocketStateCase::Self ? ::geteuid() : other->uid(), owner);
    } else {
        EXPECT_NE(error, "");
        EXPECT_EQ(owner, 12345u) << "no owner is handed out with a refusal";
    }
}

// Each row's name becomes part of its test's name, so it must be unique and consist of letters and
// digits. The rows run from the same user's connections to those of another user.
INSTANTIATE_TEST_SUITE_P(
    Table, PeerOwnerStates,
    ::testing::Values(
        SocketStateCase{"ClientConnected", false,
                        [](ThrowawayUser*, Socket& listener, Socket& kept, Socket& asked, bool& askAsService) {
                            unsigned short port = 0;
                            listener = listenOn(port);
                            // Held in kept so that the client end still has a process when the
                            // service asks; closed here, it would become one of the refused states
                            // below.
                            kept = connectTo(port);
                            asked = Socket(::accept(listener.fd(), nullptr, nullptr));
                            askAsService = true;
                        },
                        true, SocketStateCase::Self},
        // The client wrote and closed before the service took the
        // connection: once its FIN is acknowledged its end lingers in
        // FIN_WAIT2 with uid 0 and no inode.
        SocketStateCase{"ClientClosedBeforeAccept", false,
                        [](ThrowawayUser*, Socket& listener, Socket&, Socket& asked, bool& askAsService) {
                            unsigned short port = 0;
                            listener = listenOn(port);
                            {
                                // The scope closes the client in the ordinary way, after its two
                                // bytes are sent and before anyone accepts.
                                Socket client = connectTo(port);
                                ASSERT_EQ(2, ::send(client.fd(), "<>", 2, 0));
                            }
                            // Until its FIN is acknowledged the client's end is still a socket.
                            ASSERT_TRUE(waitUntilNoSocketIn("fin-wait-1", port));
                            // The connection was complete before the client closed, so it is still
                            // in the queue and accept succeeds although the client has gone.
                            asked = Socket(::accept(listener.fd(), nullptr, nullptr));
                            askAsService = true;
                        },
                        false, SocketStateCase::Self},
        SocketStateCase{"ClientReset", false,
                        [](ThrowawayUser*, Socket& listener, Socket&, Socket& asked, bool& askAsService) {
                            unsigned short port = 0;
                            listener = listenOn(port);
                            Socket client = connectTo(port);
                            asked = Socket(::accept(listener.fd(), nullptr, nullptr));
                            // Reset after the accept: the service holds a descriptor, but the
                            // client's end is gone from the kernel's table at once, with no
                            // lingering state to wait for.
                            resetAndClose(client);
                            askAsService = true;
                        },
                        false, SocketStateCase::Self},
        // The client's socket vanished without a word to the service (as
        // when its entry has expired) and something now listens on the
        // port it came from: that listener is not the client.
        SocketStateCase{"ClientsPortNowListening", false,
                        [](ThrowawayUser*, Socket& listener, Socket& kept, Socket& asked, bool& askAsService) {
                            unsigned short port = 0;
                            listener = listenOn(port);
                            // Connects from a port chosen beforehand, so that the same number can
                            // be listened on later.
                            Socket client = connectTo(port, TestEnvironment::freePort());
                            ASSERT_GE(client.fd(), 0);
                            // Read while the client is still open; after the close there is no
                            // socket left to ask.
                            const unsigned short clientPort = localPort(client.fd());
                            asked = Socket(::accept(listener.fd(), nullptr, nullptr));
                            // A socket closed in repair mode sends neither FIN nor reset, so the
                            // accepted end still takes the connection to be established.
                            int repair = 1;
                            if (::setsockopt(client.fd(), IPPROTO_TCP, TCP_REPAIR, &repair, sizeof repair) != 0)
                                GTEST_SKIP() << "closing a socket silently (TCP_REPAIR) needs CAP_NET_ADMIN";
                            client = Socket();
                            // The new listener has the client's old address and port and belongs
                            // to this user. A lookup by local port alone would name its owner; the
                            // row expects a refusal.
                            kept = Socket(::socket(AF_INET, SOCK_STREAM, 0));
                            int yes = 1;
                            ::setsockopt(kept.fd(), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
                            sockaddr_in address = loopbackAddress(clientPort);
                            ASSERT_EQ(0, ::bind(kept.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address));
                            ASSERT_EQ(0, ::listen(kept.fd(), 1));
                            askAsService = true;
                        },
                        false, SocketStateCase::Self},
        // A listener that defers accepting until data comes keeps the
        // connection half-open: the client sees the listener's owner.
        SocketStateCase{"ServiceHalfOpen", false,
                        [](ThrowawayUser*, Socket& listener, Socket&, Socket& asked, bool& askAsService) {
                            unsigned short port = 0;
                            listener = listenOn(port);
                            // Set before the client connects, since it governs how the listener
                            // treats the new connection. The client sends nothing, so within these
                            // 30 seconds the state stays as it is.
                            int seconds = 30;
                            ASSERT_EQ(0, ::setsockopt(listener.fd(), IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds,
                                                      sizeof seconds));
                            asked = connectTo(port);
                            askAsService = false;
                        },
                        true, SocketStateCase::Self},
        SocketStateCase{"ServiceNotAcceptedYet", false,
                        [](ThrowawayUser*, Socket& listener, Socket&, Socket& asked, bool& askAsService) {
                            unsigned short port = 0;
                            listener = listenOn(port);
                            // Nobody calls accept: the service's end waits in the queue without a
                            // descriptor of its own, and the expected owner is that of the
                            // listener.
                            asked = connectTo(port);
                            askAsService = false;
                        },
                        true, SocketStateCase::Self},
        // The service took the connection and closed it: its end has no
        // process any more.
        SocketStateCase{"ServiceClosedItsEnd", false,
                        [](ThrowawayUser*, Socket& listener, Socket&, Socket& asked, bool& askAsService) {
                            unsigned short port = 0;
                            listener = listenOn(port);
                            asked = connectTo(port);
                            // Accepted and then closed, while the listener stays open on the same
                            // port. Its owner must not be named in place of the closed end's.
                            Socket accepted(::accept(listener.fd(), nullptr, nullptr));
                            ASSERT_GE(accepted.fd(), 0);
                            accepted = Socket();
                            askAsService = false;
                        },
                        false, SocketStateCase::Self},
        SocketStateCase{"OtherUsersClientConnected", true,
                        [](ThrowawayUser* other, Socket& listener, Socket&, Socket& asked, bool& askAsService) {
                            unsigned short port = 0;
                            listener = listenOn(port);
                            other->spawn({"/usr/bin/python3", "-c", kPythonClient, std::to_string(port)});
                            // accept blocks until the script has connected, so no separate wait
                            // for the other process is needed.
                            asked = Socket(::accept(listener.fd(), nullptr, nullptr));
                            askAsService = true;
                        },
                        true, SocketStateCase::Other},
        // Another user's client that wrote, closed and exited before the
        // service came to accept it: no owner, so never taken for root.
        SocketStateCase{"OtherUsersClientGoneBeforeAccept", true,
                        [](ThrowawayUser* other, Socket& listener, Socket&, Socket& asked, bool& askAsService) {
                            unsigned short port = 0;
                            listener = listenOn(port);
                            pid_t pid = other->spawn(
                                {"/usr/bin/python3", "-c", kPythonClientThatLeaves, std::to_string(port)});
                            // Waiting for the exit makes sure no process of the other user still
                            // holds the client end; the status check then rules out a script that
                            // failed before connecting.
                            int exitStatus = waitForExit(pid);
                            ASSERT_TRUE(WIFEXITED(exitStatus) && WEXITSTATUS(exitStatus) == 0) << exitStatus;
                            // Two waits before the accept: the connection must be in the queue,
                            // and the client's FIN must be acknowledged, because until then its
                            // end still counts as a socket.
                            ASSERT_TRUE(waitForPendingConnection(listener.fd()));
                            ASSERT_TRUE(waitUntilNoSocketIn("fin-wait-1", port));
                            asked = Socket(::accept(listener.fd(), nullptr, nullptr));
                            askAsService = true;
                        },
                        false, SocketStateCase::Other},
        SocketStateCase{"OtherUsersListener", true,
                        [](ThrowawayUser* other, Socket&, Socket&, Socket& asked, bool& askAsService) {
                            // The port is chosen here and passed to the script, as the test could
                            // not otherwise learn which one the other process listens on.
                            const unsigned short port = TestEnvironment::freePort();
                            other->spawn({"/usr/bin/python3", "-c", kPythonListener, std::to_string(port)});
                            // The interpreter needs time to start and listen, so early attempts
                            // may be refused and are repeated.
                            asked = connectWhenListening(port);
                            askAsService = false;
                        },
                        true, SocketStateCase::Other}),
    [](const ::testing::TestParamInfo<SocketStateCase>& info) { return std::string(info.param.name); });

// A socket that was never connected has no peer address, so neither question can be answered; both
// calls must fail and leave the owner at 12345.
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
    // Differs from this user whatever that is: 5242 for user 1000, and 4242 when the tests run as
    // root. The error text must contain that number, so a refusal shows which user was met.
    const uid_t stranger = ::geteuid() + 4242;
    EXPECT_FALSE(loopback::isTrustedOwner(stranger, error));
    EXPECT_NE(error.find(std::to_string(stranger)), std::string::npos) << error;
}

