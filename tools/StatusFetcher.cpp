#include "StatusFetcher.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// GCC 12 with the sanitizers sees Beast's optional members as maybe
// uninitialised; they are not, and the warning is not ours to fix.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#pragma GCC diagnostic pop

namespace relaygate {
namespace tool {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

// Limits the reply's header in the parser, and is also the allowance for non-body bytes in the
// count of received bytes.
const std::uint32_t kHeaderLimit = 64 * 1024;

namespace {

// Closes the descriptor on every path out.
class Socket {
public:
    // Non-blocking mode is what lets waitFor enforce the deadline. A failed call leaves -1 here,
    // which fetchStatus must check before using the descriptor.
    Socket() : m_fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {}
    ~Socket()
    {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    // A copy would close the same descriptor a second time.
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    int fd() const { return m_fd; }

private:
    int m_fd;
};

// Waits for `events` on the descriptor until the deadline; false on timeout.
bool waitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        // The time left is worked out anew on each pass, so a signal that interrupts poll does not
        // extend the wait. Less than one millisecond rounds down to 0 and counts as timed out.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd entry{fd, events, 0};
        int ready = ::poll(&entry, 1, static_cast<int>(left));
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
}

// Reads errno, so call it straight after the failing call, before anything else can change it.
std::string systemError(const char* what)
{
    return std::string(what) + ": " + std::strerror(errno);
}

bool connectLoopback(const Socket& socket, unsigned short port, Clock::time_point deadline, std::string& error)
{
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(socket.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0)
        return true;
    if (errno != EINPROGRESS) {
        error = systemError("cannot connect");
        return false;
    }
    // The descriptor turns writable when the attempt ends, whether it worked or not; SO_ERROR then
    // tells which. That error comes back as a value, so it is copied into errno for systemError to
    // read.
    if (!waitFor(socket.fd(), POLLOUT, deadline)) {
        error = "cannot connect: timed out";
        return false;
    }
    int result = 0;
    socklen_t length = sizeof result;
    if (::getsockopt(socket.fd(), SOL_SOCKET, SO_ERROR, &result, &length) != 0 || result != 0) {
        errno = result;
        error = systemError("cannot connect");
        return false;
    }
    return true;
}

bool sendAll(const Socket& socket, const std::string& data, Clock::time_point deadline, std::string& error)
{
    std::size_t sent = 0;
    while (sent < data.size()) {
        // The kernel may take just part of the data, so `sent` marks where the next call goes on.
        // Without MSG_NOSIGNAL a peer that has closed would raise SIGPIPE, which ends the process
        // by default.
        ssize_t n = ::send(socket.fd(), data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            if (!waitFor(socket.fd(), POLLOUT, deadline)) {
                error = "cannot send the request: timed out";
                return false;
            }
        } else {
            error = systemError("cannot send the request");
            return false;
        }
    }
    return true;
}

}  // namespace

StatusAnswer fetchStatus(unsigned short port, std::chrono::milliseconds timeout, std::size_t maxBodyBytes)
{
    StatusAnswer answer;
    // Fixed once: if connecting takes 2 of 5 seconds, sending and receiving share the remaining 3.
    const Clock::time_point deadline = Clock::now() + timeout;
    Socket socket;
    if (socket.fd() < 0) {
        answer.error = systemError("cannot make a socket");
        return answer;
    }
    if (!connectLoopback(socket, port, deadline, answer.error))
        return answer;
    const std::string request = "GET /status HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                                "\r\nConnection: close\r\n\r\n";
    if (!sendAll(socket, request, deadline, answer.error))
        return answer;

    // Beast's parser reads the reply: Content-Length, chunked or up to the
    // end of the connection, within the limits set here.
    http::response_parser<http::string_body> parser;
    // Without eager mode the parser would stop after the header instead of going on into the body
    // in the same call.
    parser.eager(true);
    parser.body_limit(maxBodyBytes);
    parser.header_limit(kHeaderLimit);
    boost::beast::flat_buffer buffer;
    std::size_t received = 0;
    bool closed = false;
    for (;;) {
        if (buffer.size() != 0) {
            boost::beast::error_code ec;
            std::size_t used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec && ec != http::error::need_more) {
                answer.error = "no valid reply: " + ec.message();
                return answer;
            }
            if (parser.is_done())
                break;
            // Progress was made, so parse what is left before receiving more. On need_more the
            // unused bytes stay in the buffer and are offered again together with the next ones.
            if (!ec && used != 0)
                continue;
        }
        if (closed) {
            // A reply without a length ends with the connection.
            boost::beast::error_code ec;
            parser.put_eof(ec);
            if (ec || !parser.is_done()) {
                answer.error = "no valid reply: " + (ec ? ec.message() : std::string("cut short"));
                return answer;
            }
            break;
        }
        if (!waitFor(socket.fd(), POLLIN, deadline)) {
            answer.error = "no reply: timed out";
            return answer;
        }
        auto space = buffer.prepare(16 * 1024);
        ssize_t n = ::recv(socket.fd(), space.data(), space.size(), 0);
        if (n > 0) {
            buffer.commit(static_cast<std::size_t>(n));
            answer.replied = true;
            // Counted here as well: the parser's own body limit does not
            // hold for every framing of a reply.
            received += static_cast<std::size_t>(n);
            // With the default of 1048576 body bytes the fetch stops once more than 1114112 bytes
            // have arrived, header and framing included.
            if (received > maxBodyBytes + kHeaderLimit) {
                answer.error = "the reply is larger than " + std::to_string(maxBodyBytes) + " bytes";
                return answer;
            }
        } else if (n == 0) {
            closed = true;
        } else if (errno != EAGAIN && errno != EINTR) {
            answer.error = systemError("no reply");
            return answer;
        }
    }
    answer.answered = true;
    answer.httpStatus = static_cast<int>(parser.get().result_int());
    answer.body = std::move(parser.get().body());
    return answer;
}

}  // namespace tool
}  // namespace relaygate
