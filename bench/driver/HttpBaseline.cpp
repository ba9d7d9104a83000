/*
 * Times HTTP round trips against a bare server in a peer process. Construction writes the reply to
 * a file, starts the peer on it, waits for the port it reports and connects; measure() then sends
 * one request at a time over that single connection.
 */
#include "HttpBaseline.h"

#include <fstream>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

#include "LoopbackSocket.h"
#include "MonotonicClock.h"

namespace relaygate {
namespace bench {

namespace {

// 30 seconds; LL makes the product 64-bit, as it does not fit in 32.
constexpr std::int64_t kServerStartNs = 30LL * 1000000000;

std::string writeReplyFile(const std::string& workDir, const std::string& reply)
{
    const std::string path = workDir + "/baseline-reply.http";
    {
        // The block closes the stream, and so flushes it, before the path goes to the server.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reply.data(), static_cast<std::streamsize>(reply.size()));
        if (!out)
            throw std::runtime_error("cannot write " + path);
    }
    ::chmod(path.c_str(), 0600);
    return path;
}

int startServer(PeerGroup& server, const std::string& replyFile)
{
    server.start({"http-reply", "--reply-file", replyFile});
    PeerReport report;
    // The first report must be Ready and carry the port as its value.
    if (!server.next(report, nowNs() + kServerStartNs) || report.kind != ReportKind::Ready || report.value <= 0)
        throw std::runtime_error("the baseline's HTTP server did not start");
    int fd = connectToLoopback(static_cast<unsigned short>(report.value));
    if (fd < 0)
        throw std::runtime_error("cannot connect to the baseline's HTTP server");
    return fd;
}

}  // namespace

// The initialisers build on each other: the reply is read from m_exchange because the parameter
// has been moved from, and the reader needs the connected descriptor.
HttpBaseline::HttpBaseline(const std::string& peerPath, HttpExchange exchange, const std::string& workDir)
    : m_exchange(std::move(exchange)), m_server(peerPath),
      m_fd(startServer(m_server, writeReplyFile(workDir, m_exchange.reply))), m_reader(m_fd)
{
}

HttpBaseline::~HttpBaseline()
{
    ::close(m_fd);
}

void HttpBaseline::measure(unsigned int count, LatencySamples& into)
{
    for (unsigned int i = 0; i < count; ++i) {
        const std::int64_t start = nowNs();
        if (!sendAll(m_fd, m_exchange.request.data(), m_exchange.request.size()) || !m_reader.next(m_reply))
            throw std::runtime_error("the baseline's connection broke");
        // The clock stops before the size check and the add, so neither counts in the sample.
        const std::int64_t end = nowNs();
        if (m_reply.size() != m_exchange.reply.size())
            throw std::runtime_error("the baseline's server gave a reply of another size");
        into.add(end - start);
    }
}

}  // namespace bench
}  // namespace relaygate
