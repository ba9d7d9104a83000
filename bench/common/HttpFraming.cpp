/*
 * Cuts the bytes received on a socket into whole HTTP messages and provides the matching send
 * helpers. next() finds the end of the head, works out from its headers where the body ends, and
 * hands over everything up to there. fill() is the one place that reads from the socket; ensure()
 * and readLine() call it until the buffer holds what they need. Positions are offsets from the
 * start of the buffer, which stay valid while it grows, and bytes beyond the current message
 * remain for the next call.
 */
#include "HttpFraming.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace relaygate {
namespace bench {

namespace {

const std::string kHeadEnd = "\r\n\r\n";
const std::string kLineEnd = "\r\n";
constexpr std::size_t kReadChunk = 65536;
// The limit is tested before each read, so the buffer can pass it by up to one chunk.
constexpr std::size_t kMaxHead = 65536;

std::string lowerCase(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// The value of a header in a lower-cased head, without surrounding blanks;
// empty when the head has no such header.
std::string headerValue(const std::string& head, const std::string& name)
{
    // The leading line break ties the match to the start of a line, so "x-content-length:" is not
    // taken for "content-length:". The name must be given in lower case, like the head.
    const std::string key = "\r\n" + name + ":";
    std::size_t at = head.find(key);
    if (at == std::string::npos)
        return std::string();
    std::size_t begin = at + key.size();
    std::size_t end = head.find("\r\n", begin);
    if (end == std::string::npos)
        end = head.size();
    while (begin < end && (head[begin] == ' ' || head[begin] == '\t'))
        ++begin;
    while (end > begin && (head[end - 1] == ' ' || head[end - 1] == '\t'))
        --end;
    return head.substr(begin, end - begin);
}

}  // namespace

bool HttpStreamReader::fill()
{
    char chunk[kReadChunk];
    for (;;) {
        ssize_t got = ::recv(m_fd, chunk, sizeof chunk, 0);
        if (got > 0) {
            m_buffer.append(chunk, static_cast<std::size_t>(got));
            return true;
        }
        // A read interrupted by a signal is repeated; an orderly close (0) and other errors end
        // the stream.
        if (got < 0 && errno == EINTR)
            continue;
        return false;
    }
}

// `bytes` is the total size the buffer must reach, not the amount to add.
bool HttpStreamReader::ensure(std::size_t bytes)
{
    while (m_buffer.size() < bytes) {
        if (!fill())
            return false;
    }
    return true;
}

bool HttpStreamReader::readLine(std::size_t from, std::size_t& lineEnd)
{
    for (;;) {
        // The search starts again at `from` after each read, because a line break may arrive split
        // between two reads.
        std::size_t at = m_buffer.find(kLineEnd, from);
        if (at != std::string::npos) {
            lineEnd = at;
            return true;
        }
        if (m_buffer.size() - from > kMaxHead || !fill())
            return false;
    }
}

// The message and the buffer are changed only at the very end, so a false result leaves both
// without a partial cut.
bool HttpStreamReader::next(std::string& message)
{
    std::size_t headEnd = std::string::npos;
    for (;;) {
        headEnd = m_buffer.find(kHeadEnd);
        if (headEnd != std::string::npos)
            break;
        if (m_buffer.size() > kMaxHead || !fill())
            return false;
    }
    const std::size_t bodyBegin = headEnd + kHeadEnd.size();
    // Every header follows a line break (the first one the start line), so
    // a header is looked up as "\r\n<name>:".
    const std::string head = lowerCase(m_buffer.substr(0, bodyBegin));

    std::size_t messageEnd = bodyBegin;
    // Chunked encoding is looked at first, so a Content-Length beside it is ignored.
    if (headerValue(head, "transfer-encoding").find("chunked") != std::string::npos) {
        std::size_t at = bodyBegin;
        for (;;) {
            std::size_t lineEnd = 0;
            if (!readLine(at, lineEnd))
                return false;
            char* end = nullptr;
            const std::string sizeText = m_buffer.substr(at, lineEnd - at);
            // The size is hexadecimal and parsing stops at the first other character, so "1a;x=1"
            // gives 26 and the extension is skipped. A line without any digit is refused.
            unsigned long size = std::strtoul(sizeText.c_str(), &end, 16);
            if (end == sizeText.c_str())
                return false;
            at = lineEnd + kLineEnd.size();
            if (size == 0) {
                // Trailers, if any, end with an empty line.
                for (;;) {
                    if (!readLine(at, lineEnd))
                        return false;
                    // Without trailers the first line read here is already the empty one.
                    bool empty = lineEnd == at;
                    at = lineEnd + kLineEnd.size();
                    if (empty)
                        break;
                }
                messageEnd = at;
                break;
            }
            // The chunk and its closing line break must be in the buffer before the position moves
            // past them, since readLine subtracts that position from the buffer's size. With
            // "5\r\nhello\r\n" at offset 100, the data starts at 103 and the next size line at
            // 110.
            if (!ensure(at + size + kLineEnd.size()))
                return false;
            at += size + kLineEnd.size();
        }
    } else {
        const std::string length = headerValue(head, "content-length");
        // Without either header the message ends with its head, as messageEnd still equals
        // bodyBegin.
        if (!length.empty()) {
            char* end = nullptr;
            unsigned long long bytes = std::strtoull(length.c_str(), &end, 10);
            if (*end != '\0')
                return false;
            messageEnd = bodyBegin + static_cast<std::size_t>(bytes);
        }
        if (!ensure(messageEnd))
            return false;
    }
    // Copied from the buffer and not from the lower-cased head, which served for the lookups
    // alone.
    message.assign(m_buffer, 0, messageEnd);
    m_buffer.erase(0, messageEnd);
    return true;
}

bool sendAll(int fd, const void* data, std::size_t length)
{
    const char* at = static_cast<const char*>(data);
    while (length > 0) {
        // send may take fewer bytes than offered, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE that would
        // end the process.
        ssize_t sent = ::send(fd, at, length, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR)
            continue;
        if (sent <= 0)
            return false;
        at += sent;
        length -= static_cast<std::size_t>(sent);
    }
    return true;
}

void setNoDelay(int fd)
{
    int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

}  // namespace bench
}  // namespace relaygate
