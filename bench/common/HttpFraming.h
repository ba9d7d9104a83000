#ifndef RELAYGATE_BENCH_HTTP_FRAMING_H
#define RELAYGATE_BENCH_HTTP_FRAMING_H

// Just enough HTTP/1.1 to cut a byte stream into whole messages (head and
// body, by Content-Length or chunked encoding).  The benchmark's baseline
// server and client and its recording relay use it; none of them looks at
// anything but the framing.

#include <cstddef>
#include <string>

namespace relaygate {
namespace bench {

class HttpStreamReader {
public:
    explicit HttpStreamReader(int fd) : m_fd(fd) {}

    // The next whole message, exactly as it came.  False at the end of the
    // stream, on a read error or on framing it cannot follow.
    bool next(std::string& message);

private:
    bool fill();   // reads more bytes into the buffer; false at the end or on error
    bool ensure(std::size_t bytes);
    bool readLine(std::size_t from, std::size_t& lineEnd);

    int m_fd;
    std::string m_buffer;
};

// Writes all of `length` bytes; false when the peer is gone.
bool sendAll(int fd, const void* data, std::size_t length);

// Turns off Nagle's delay on a TCP socket.
void setNoDelay(int fd);

}  // namespace bench
}  // namespace relaygate

#endif
