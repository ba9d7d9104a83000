/*
 * Relays TCP bytes between loopback clients and one target port on a thread of its own, which
 * alone handles the relayed connections. cut(), restore() and sendToClients() run on the caller's
 * thread and steer the relay thread by one-byte commands through a pipe, then wait until a counter
 * shows the command was handled. A new listener or the bytes to inject change hands through
 * members under a mutex, filled before the command is written. The relay thread polls the pipe,
 * the listener and both ends of every pair, and serves a command before any traffic.
 */
#include "LoopbackProxy.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "TestEnvironment.h"

namespace relaygate {
namespace testing {

namespace {

constexpr char kCut = 'c';
constexpr char kRestore = 'r';
constexpr char kQuit = 'q';
constexpr char kToClients = 's';

int connectTo(unsigned short port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    // A failed connect ends as -1, like a failed socket(), so run() needs one check to drop the
    // client it has just accepted.
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        fd = -1;
    }
    return fd;
}

// Copies what is readable from `from` to `to`; false when either end is done.
bool relay(int from, int to)
{
    char buffer[65536];
    // The sockets are blocking, so without MSG_DONTWAIT an event with nothing left to read would
    // stall every pair.
    ssize_t n = ::recv(from, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR))
        return true;
    // Zero is the peer's end of stream and is treated like an error: run() then closes both
    // sockets, so a half-closed connection does not live on.
    if (n <= 0)
        return false;
    const char* data = buffer;
    // send() may take only a part: of 5000 bytes with 3000 taken, `data` moves on by 3000 and `n`
    // falls to 2000. The rest must go now, since `buffer` is lost on return.
    while (n > 0) {
        ssize_t sent = ::send(to, data, static_cast<std::size_t>(n), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        data += sent;
        n -= sent;
    }
    return true;
}

}  // namespace

LoopbackProxy::LoopbackProxy(unsigned short targetPort)
    : m_target(targetPort), m_port(TestEnvironment::freePort())
{
    if (::pipe2(m_wake, O_CLOEXEC) != 0)
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    // The listener is stored before the thread starts, because run() picks it up first thing.
    m_listener = listenOn(m_port);
    m_thread = std::thread([this] { run(); });
}

LoopbackProxy::~LoopbackProxy()
{
    command(kQuit);
    // run() polls the pipe until it ends, so the pipe may be closed only after the join.
    m_thread.join();
    ::close(m_wake[0]);
    ::close(m_wake[1]);
}

int LoopbackProxy::listenOn(unsigned short port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets restore() bind again while connections that cut() closed linger in TIME_WAIT on this
    // port.
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 16) != 0) {
        if (fd >= 0)
            ::close(fd);
        throw std::runtime_error("the proxy cannot listen on port " + std::to_string(port));
    }
    return fd;
}

void LoopbackProxy::command(char what)
{
    // Read before the write: the relay thread could answer at once, and a later reading would
    // already include that answer and wait for another.
    const int before = m_acknowledged.load();
    while (::write(m_wake[1], &what, 1) < 0 && errno == EINTR) {
    }
    // run() leaves its loop on a quit without counting it, so the destructor joins the thread
    // instead of waiting here.
    if (what == kQuit)
        return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (m_acknowledged.load() == before) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("the proxy did not answer");
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void LoopbackProxy::cut()
{
    command(kCut);
}

void LoopbackProxy::restore()
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Made on the caller's thread, so a failure to bind throws into the test. The lock ends
        // before command(), as run() needs the mutex to answer.
        m_listener = listenOn(m_port);
    }
    command(kRestore);
}

void LoopbackProxy::sendToClients(const std::string& bytes)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_toClients = bytes;
    }
    command(kToClients);
}

void LoopbackProxy::run()
{
    struct Pair {
        int client;
        int server;
    };
    std::vector<Pair> pairs;
    int listener;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        listener = m_listener;
        m_listener = -1;
    }
    auto closeAll = [&] {
        for (const Pair& pair : pairs) {
            ::close(pair.client);
            ::close(pair.server);
        }
        pairs.clear();
    };
    for (;;) {
        std::vector<pollfd> fds;
        fds.push_back({m_wake[0], POLLIN, 0});
        // poll() ignores a negative descriptor, so while cut the listener keeps its slot and pair
        // i stays at 2 + 2 * i and 3 + 2 * i.
        fds.push_back({listener, POLLIN, 0});
        for (const Pair& pair : pairs) {
            fds.push_back({pair.client, POLLIN, 0});
            fds.push_back({pair.server, POLLIN, 0});
        }
        if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR)
            break;
        if (fds[0].revents & POLLIN) {
            char what = 0;
            if (::read(m_wake[0], &what, 1) == 1) {
                if (what == kQuit)
                    break;
                if (what == kCut) {
                    closeAll();
                    if (listener >= 0)
                        ::close(listener);
                    listener = -1;
                } else if (what == kToClients) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    for (const Pair& pair : pairs)
                        ::send(pair.client, m_toClients.data(), m_toClients.size(), MSG_NOSIGNAL);
                } else if (what == kRestore) {
                    std::lock_guard<std::mutex> lock(m_mutex);
                    listener = m_listener;
                    m_listener = -1;
                }
                // Counted after the work, so the caller returns to a finished cut, restore or
                // send.
                ++m_acknowledged;
            }
            // The command may have closed pairs or changed the listener, which makes this poll's
            // results stale; poll afresh.
            continue;
        }
        const std::size_t polled = pairs.size();   // a pair accepted now was not polled yet
        if (listener >= 0 && (fds[1].revents & POLLIN)) {
            int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0) {
                int server = connectTo(m_target);
                if (server < 0)
                    ::close(client);
                else
                    pairs.push_back({client, server});
            }
        }
        std::vector<Pair> alive;
        for (std::size_t i = polled; i < pairs.size(); ++i)
            alive.push_back(pairs[i]);
        for (std::size_t i = 0; i < polled; ++i) {
            const pollfd& clientFd = fds[2 + 2 * i];
            const pollfd& serverFd = fds[3 + 2 * i];
            bool ok = true;
            // POLLHUP and POLLERR come unasked; relay() still passes on what is readable and
            // reports the end on a later read.
            if (clientFd.revents & (POLLIN | POLLHUP | POLLERR))
                ok = relay(pairs[i].client, pairs[i].server);
            if (ok && (serverFd.revents & (POLLIN | POLLHUP | POLLERR)))
                ok = relay(pairs[i].server, pairs[i].client);
            if (ok) {
                alive.push_back(pairs[i]);
            } else {
                ::close(pairs[i].client);
                ::close(pairs[i].server);
            }
        }
        pairs.swap(alive);
    }
    closeAll();
    if (listener >= 0)
        ::close(listener);
}

}  // namespace testing
}  // namespace relaygate
