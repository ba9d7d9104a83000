#ifndef RELAYGATE_BENCH_HTTP_BASELINE_H
#define RELAYGATE_BENCH_HTTP_BASELINE_H

// The yardstick of every ratio: an HTTP/1.1 POST round trip on a kept-alive
// loopback connection, of exactly the bytes of a captured SendMessage
// request, answered by a bare server in another process with exactly the
// bytes of relaygated's reply.  What relaygated and the library add beyond
// moving those bytes is what the ratios show.

#include <cstddef>
#include <string>

#include "HttpFraming.h"
#include "LatencySamples.h"
#include "PeerGroup.h"
#include "RecordingRelay.h"

namespace relaygate {
namespace bench {

class HttpBaseline {
public:
    // Starts the server peer and connects to it.  Throws std::runtime_error
    // when either fails.
    HttpBaseline(const std::string& peerPath, HttpExchange exchange, const std::string& workDir);
    ~HttpBaseline();

    HttpBaseline(const HttpBaseline&) = delete;
    HttpBaseline& operator=(const HttpBaseline&) = delete;

    // Times `count` round trips into `into`.  Throws std::runtime_error when
    // the connection breaks or a reply is not the expected one.
    void measure(unsigned int count, LatencySamples& into);

    std::size_t requestBytes() const { return m_exchange.request.size(); }
    std::size_t replyBytes() const { return m_exchange.reply.size(); }

private:
    HttpExchange m_exchange;
    PeerGroup m_server;
    int m_fd;
    HttpStreamReader m_reader;
    std::string m_reply;
};

}  // namespace bench
}  // namespace relaygate

#endif
