#ifndef RELAYGATED_HTTP_SERVER_H
#define RELAYGATED_HTTP_SERVER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "RequestScreen.h"
#include "Waiter.h"

namespace relaygate {
namespace service {

class Connection;
class Dispatcher;
class SoapEngine;

// The SOAP endpoint on 127.0.0.1: one event loop (Boost.Asio, one thread)
// serves every connection.  A connection costs its socket and the bytes of
// the request in hand; a held poll or a held send waits without a thread.
// Connections of other users are closed before a byte is read.  GET
// /status, /metrics and /healthz are answered on the same port.
class HttpServer {
public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t kReadBufferBytes = 64 * 1024;

    struct Limits {
        std::size_t maxHeadBytes = 16 * 1024;
        std::uint64_t maxRequestBytes = 1 << 20;
        std::size_t connectionShare = 0;        // what one connection buffers at most: its request, or answer
        std::size_t bufferFloor = 16 * 1024;    // what a connection may buffer whatever the budget
        std::size_t totalBufferBytes = 0;       // what every connection buffers together, beyond their floors
        std::uint64_t drainBytes = 64u << 20;   // body of a refused request read and dropped at most
        std::chrono::seconds requestTimeout{10};
        std::chrono::seconds idleTimeout{80};
        std::chrono::seconds writeTimeout{30};
        MarkupLimits markup;
    };

    explicit HttpServer(Dispatcher& dispatcher);
    ~HttpServer();   // stops, if still running

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds 127.0.0.1:port and listens.  False and a one-line reason on
    // failure (a busy port included).
    bool listen(unsigned short port, std::string& error);
    void start();

    // Stops accepting, answers parked requests, then ends every connection,
    // waiting up to `grace`.  True when every connection finished.
    bool stop(std::chrono::milliseconds grace);

    // For connections, on the loop's thread.
    Dispatcher& dispatcher() { return m_dispatcher; }
    SoapEngine& engine() { return *m_engine; }
    const Limits& limits() const { return m_limits; }
    char* readBuffer() { return m_readBuffer.get(); }
    boost::asio::io_context& io() { return m_io; }
    // The bytes connections hold in their buffers, against the budget.
    void charge(std::ptrdiff_t bytes) { m_bufferedBytes.fetch_add(static_cast<std::size_t>(bytes), std::memory_order_relaxed); }
    bool bufferBudgetLeft() const { return m_bufferedBytes.load(std::memory_order_relaxed) < m_limits.totalBufferBytes; }
    std::size_t bufferedBytes() const { return m_bufferedBytes.load(std::memory_order_relaxed); }
    void wake(Wakes wakes);
    void connectionClosed(std::uint64_t id);
    void refused(const std::string& what, const std::string& detail);
    void countOutcome(int status, const std::string& reason);
    std::string statusJson();
    std::string metricsText();

private:
    void accept();
    void onAccepted(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket);
    bool fromTrustedUser(int fd);
    void sweep();
    void beginStop();

    Dispatcher& m_dispatcher;
    Limits m_limits;
    std::unique_ptr<SoapEngine> m_engine;
    std::unique_ptr<char[]> m_readBuffer;
    boost::asio::io_context m_io;   // run by one thread: work posted from it stays on it
    boost::asio::ip::tcp::acceptor m_acceptor;
    boost::asio::steady_timer m_sweepTimer;
    boost::asio::steady_timer m_acceptRetry;
    std::thread m_loop;
    std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> m_connections;
    std::uint64_t m_nextConnection = 1;
    std::uint64_t m_refusedOtherUser = 0;
    std::uint64_t m_refusedBusy = 0;
    std::atomic<std::size_t> m_bufferedBytes{0};
    Clock::time_point m_nextHousekeeping;
    bool m_stopping = false;

    std::mutex m_stopMutex;
    std::condition_variable m_stopped;
    bool m_allClosed = false;
};

}  // namespace service
}  // namespace relaygate

#endif
