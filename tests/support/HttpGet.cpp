/*
 * Performs one blocking HTTP exchange over a fresh loopback connection: connect, send, read until
 * the server closes, then check the status and cut off the head. The socket is closed before the
 * answer is parsed and on each earlier failure after it was opened, so no return leaves a
 * descriptor behind.
 */
#include "HttpGet.h"

#include <cerrno>
#include <cstring>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace relaygate {
namespace testing {

bool httpGet(unsigned short port, const std::string& path, std::string& body, std::string& error)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // The limit holds for each recv or send call, not for the whole exchange; a recv that reaches
    // it fails with EAGAIN and is reported below.
    timeval limit{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        error = std::string("connect: ") + std::strerror(errno);
        ::close(fd);
        return false;
    }
    const std::string request = "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
        error = "cannot send the request";
        ::close(fd);
        return false;
    }
    std::string answer;
    char buffer[8192];
    for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            answer.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            error = std::string("recv: ") + std::strerror(errno);
            ::close(fd);
            return false;
        }
        break;
    }
    ::close(fd);
    const std::size_t headEnd = answer.find("\r\n\r\n");
    if (headEnd == std::string::npos ||
        (answer.compare(0, 9, "HTTP/1.1 ") != 0 && answer.compare(0, 9, "HTTP/1.0 ") != 0)) {
        error = "not an HTTP answer";
        return false;
    }
    // Offset 9 is just past "HTTP/1.1 ", so "HTTP/1.1 404 Not Found" yields "404" and the error
    // "answer 404".
    if (answer.compare(9, 3, "200") != 0) {
        error = "answer " + answer.substr(9, 3);
        return false;
    }
    // The 4 steps over the CRLF CRLF that ends the head.
    body = answer.substr(headEnd + 4);
    return true;
}

}  // namespace testing
}  // namespace relaygate
