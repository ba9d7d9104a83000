/*
 * Speaks just enough HTTP/1.1 over one loopback TCP socket to post, get and head, and to read the
 * replies one at a time. Requests are written whole, then readReply takes the head and body from
 * m_buffer, refilling it from the socket until a deadline. Bytes beyond the current reply stay in
 * the buffer for the next one, so the connection can be reused and requests can be pipelined.
 * After construction, failed sends and reads are reported in the reply's error text; an m_fd of -1
 * marks a closed connection.
 */
#include "HttpConnection.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace relaygate {
namespace testing {

namespace {

std::string lower(std::string text)
{
    // The lambda takes unsigned char because std::tolower is undefined for negative values, which
    // a plain char above 127 may have.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(const std::string& text)
{
    std::size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return "";
    // A carriage return is stripped at the end only, where a header line may leave one.
    std::size_t end = text.find_last_not_of(" \t\r");
    return text.substr(begin, end - begin + 1);
}

}  // namespace

HttpConnection::HttpConnection(unsigned short port, std::chrono::milliseconds replyTimeout)
    : m_fd(-1), m_timeout(replyTimeout)
{
    // Close-on-exec keeps programs started by the tests from inheriting the socket; an inherited
    // copy would hold the connection open after close().
    m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_fd < 0)
        throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        // The reason is taken before ::close, which may overwrite errno. The descriptor must be
        // closed by hand because a constructor that throws never reaches its destructor.
        std::string reason = std::strerror(errno);
        ::close(m_fd);
        m_fd = -1;
        throw std::runtime_error("cannot connect to 127.0.0.1:" + std::to_string(port) + ": " + reason);
    }
}

HttpConnection::~HttpConnection()
{
    close();
}

// Can be called repeatedly: resetting m_fd keeps the destructor from closing a descriptor number
// that may have been reused since.
void HttpConnection::close()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

// Loops because send may accept only part of the bytes: if 3000 of 5000 are taken, the next round
// starts at offset 3000 with 2000 left. MSG_NOSIGNAL turns a write to a closed peer into a false
// result instead of a SIGPIPE that would end the test process.
bool HttpConnection::write(const std::string& bytes)
{
    const char* data = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::send(m_fd, data, left, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        left -= static_cast<std::size_t>(n);
    }
    return true;
}

// Content-Length is the body's size in bytes, not characters, as UTF-8 text requires. An empty
// soapAction still sends the header, as a pair of quotes.
std::string HttpConnection::postRequest(const std::string& body, const std::string& soapAction)
{
    return "POST /Relaygate HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Content-Type: text/xml; charset=utf-8\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n"
           "SOAPAction: \"" + soapAction + "\"\r\n\r\n" + body;
}

std::string HttpConnection::getRequest(const std::string& path)
{
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

HttpReply HttpConnection::post(const std::string& body, const std::string& soapAction)
{
    return exchange(postRequest(body, soapAction));
}

HttpReply HttpConnection::get(const std::string& path)
{
    return exchange(getRequest(path));
}

HttpReply HttpConnection::head(const std::string& path)
{
    HttpReply reply;
    if (m_fd < 0 || !write("HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) {
        reply.error = "cannot write the request";
        return reply;
    }
    // A HEAD reply may announce a Content-Length without sending a body; waiting for those bytes
    // would run into the timeout.
    return readReply(false);
}

HttpReply HttpConnection::exchange(const std::string& bytes)
{
    if (m_fd < 0 || !write(bytes)) {
        HttpReply reply;
        reply.error = "cannot send the request";
        return reply;
    }
    return readReply();
}

HttpReply HttpConnection::readReply(bool withBody)
{
    HttpReply reply;
    // One deadline covers the whole reply, so a service that trickles bytes cannot extend it.
    auto deadline = std::chrono::steady_clock::now() + m_timeout;
    // Waits for data and appends one chunk to m_buffer. On false it has set reply.error, so
    // callers can return the reply as it stands.
    auto fill = [&]() {
        // Recomputed on each call: with a timeout of 30000 ms and 12000 ms gone, poll waits at
        // most 18000 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (m_fd < 0 || left.count() <= 0) {
            reply.error = "no reply in time";
            return false;
        }
        pollfd fd{m_fd, POLLIN, 0};
        int ready = ::poll(&fd, 1, static_cast<int>(left.count()));
        if (ready <= 0) {
            reply.error = "no reply in time";
            return false;
        }
        char chunk[65536];
        ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            reply.error = "connection closed by the service";
            return false;
        }
        m_buffer.append(chunk, static_cast<std::size_t>(n));
        return true;
    };

    std::size_t headEnd;
    // The buffer is searched before reading, since the head may have arrived together with the
    // previous reply.
    while ((headEnd = m_buffer.find("\r\n\r\n")) == std::string::npos) {
        if (!fill())
            return reply;
    }
    std::string head = m_buffer.substr(0, headEnd);
    m_buffer.erase(0, headEnd + 4);
    std::size_t lineEnd = head.find("\r\n");
    std::string statusLine = head.substr(0, lineEnd);
    std::size_t space = statusLine.find(' ');
    if (space == std::string::npos) {
        reply.error = "malformed status line";
        return reply;
    }
    // In "HTTP/1.1 200 OK" the space is at 8; atoi starts at 9 and stops at the next blank, giving
    // 200.
    reply.status = std::atoi(statusLine.c_str() + space + 1);
    // Without any header lines lineEnd is npos, so pos starts at the end and the loop below is
    // skipped.
    std::size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string::npos)
            end = head.size();
        std::string line = head.substr(pos, end - pos);
        std::size_t colon = line.find(':');
        // Names are stored in lower case, so lookups must use lower case too. Only the first colon
        // splits the line, which keeps colons in the value.
        if (colon != std::string::npos)
            reply.headers[lower(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
        pos = end + 2;
    }

    auto length = reply.headers.find("content-length");
    auto encoding = reply.headers.find("transfer-encoding");
    // Chunked encoding is tested before Content-Length because HTTP gives it precedence when both
    // are present.
    if (!withBody) {
        // Nothing follows the head.
    } else if (encoding != reply.headers.end() && lower(encoding->second) == "chunked") {
        for (;;) {
            std::size_t sizeEnd;
            while ((sizeEnd = m_buffer.find("\r\n")) == std::string::npos) {
                if (!fill())
                    return reply;
            }
            // Chunk sizes are hexadecimal, so "1a" means 26 bytes; parsing stops at a semicolon,
            // which drops any chunk extension.
            std::size_t size = std::stoul(m_buffer.substr(0, sizeEnd), nullptr, 16);
            // A chunk is its size line, CRLF, the data and another CRLF. For "5\r\nhello\r\n"
            // sizeEnd is 1, so 1 + 2 + 5 + 2 = 10 bytes are needed, and the data starts at 3.
            while (m_buffer.size() < sizeEnd + 2 + size + 2) {
                if (!fill())
                    return reply;
            }
            reply.body += m_buffer.substr(sizeEnd + 2, size);
            m_buffer.erase(0, sizeEnd + 2 + size + 2);
            if (size == 0)
                break;
        }
    } else if (length != reply.headers.end()) {
        std::size_t size = std::stoul(length->second);
        while (m_buffer.size() < size) {
            if (!fill())
                return reply;
        }
        reply.body = m_buffer.substr(0, size);
        // Removes this body only; what follows belongs to the next reply.
        m_buffer.erase(0, size);
    } else {
        // Body up to the end of the connection.
        while (fill()) {
        }
        // The loop ends only when fill fails and sets an error. With no length given, the close is
        // the normal end of the body, so that text is cleared.
        reply.error.clear();
        reply.body = m_buffer;
        m_buffer.clear();
        close();
    }
    // Reached only with a complete reply. Early returns leave received false even if status and
    // headers are already filled in.
    reply.received = true;
    return reply;
}

// Reads until the peer ends the connection, or returns false once the timeout passes. A connection
// already closed on this side counts as closed.
bool HttpConnection::closedByPeer(std::chrono::milliseconds timeout)
{
    if (m_fd < 0)
        return true;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd fd{m_fd, POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(left.count())) <= 0)
            return false;
        char chunk[4096];
        ssize_t n = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return true;
        // Data that arrives before the close is kept, so a later readReply can still return it.
        m_buffer.append(chunk, static_cast<std::size_t>(n));
    }
}

}  // namespace testing
}  // namespace relaygate
