/*
 * Listens on loopback and serves clients one after another on a background thread, which gives
 * each client its own connection to the target port and shuttles whole HTTP messages between the
 * two. Completed pairs go into a list that the mutex shares with callers of exchanges(). The
 * destructor ends the thread through a pipe that the accept loop polls beside the listening
 * socket.
 */
#include "RecordingRelay.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "HttpFraming.h"
#include "LoopbackSocket.h"

namespace relaygate {
namespace bench {

RecordingRelay::RecordingRelay(unsigned short targetPort)
    : m_targetPort(targetPort), m_port(0), m_listenFd(-1), m_wake{-1, -1}
{
    m_listenFd = listenOnLoopback(m_port);
    // The destructor does not run when the constructor throws, so the listening socket is closed
    // by hand here.
    if (::pipe2(m_wake, O_CLOEXEC) != 0) {
        ::close(m_listenFd);
        throw std::runtime_error(std::string("cannot create a pipe: ") + std::strerror(errno));
    }
    m_thread = std::thread([this] { run(); });
}

RecordingRelay::~RecordingRelay()
{
    char byte = 'x';
    while (::write(m_wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
    // The descriptors may be closed only after the join, as run() uses them until it returns.
    m_thread.join();
    ::close(m_wake[0]);
    ::close(m_wake[1]);
    ::close(m_listenFd);
}

std::vector<HttpExchange> RecordingRelay::exchanges() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_exchanges;
}

void RecordingRelay::run()
{
    // One client at a time is all the capture needs: a host that only posts
    // talks over one kept-alive connection.
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        // Checked before the accept, so a stop wins over a client waiting at the same moment.
        if (fds[1].revents != 0)
            return;
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            relay(fd);
            ::close(fd);
        }
    }
}

void RecordingRelay::relay(int clientFd)
{
    int serviceFd = connectToLoopback(m_targetPort);
    if (serviceFd < 0)
        return;
    HttpStreamReader fromClient(clientFd);
    HttpStreamReader fromService(serviceFd);
    HttpExchange exchange;
    while (fromClient.next(exchange.request)) {
        if (!sendAll(serviceFd, exchange.request.data(), exchange.request.size()) ||
            !fromService.next(exchange.reply) ||
            !sendAll(clientFd, exchange.reply.data(), exchange.reply.size()))
            break;
        // Only a pair whose reply was sent on to the client is kept; the breaks above drop a
        // half-finished one.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_exchanges.push_back(exchange);
    }
    ::close(serviceFd);
}

}  // namespace bench
}  // namespace relaygate
