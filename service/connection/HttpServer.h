#ifndef RELAYGATED_HTTP_SERVER_H
#define RELAYGATED_HTTP_SERVER_H

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "EventLoop.h"
#include "RequestScreen.h"
#include "Waiter.h"

namespace relaygate {
namespace service {

class Connection;
class Dispatcher;
class SoapEngine;

// The SOAP endpoint on 127.0.0.1.  Connections are served by one or more
// event-loop threads, each with its own loop, gSOAP context and
// connections, given out in turn as they are accepted; the registry behind
// them is shared.  A connection costs its socket and the bytes of the
// request in hand; a held poll or a held send waits without a thread.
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

    // One event-loop thread and what only it uses.
    class LoopThread {
    public:
        LoopThread(HttpServer& server, std::size_t index);
        ~LoopThread();

        HttpServer& server() { return m_server; }
        std::size_t open() const { return m_open.load(std::memory_order_relaxed); }
        EventLoop& loop() { return m_loop; }
        SoapEngine& engine() { return *m_engine; }
        char* readBuffer() { return m_readBuffer.get(); }
        bool isFirst() const { return m_index == 0; }

        // On the thread.
        void adopt(int fd, std::uint64_t id);
        void connectionClosed(std::uint64_t id);
        // A connection moves to another loop: given up here, taken there.
        void release(std::uint64_t id);
        void adoptMoved(const std::shared_ptr<Connection>& connection);
        // The loop thread the caller runs on, or null off the loops.
        static LoopThread* current();
        bool stopping() const;

    private:
        friend class HttpServer;
        void sweep(Clock::time_point now);
        void drainAll();
        void closeAll();

        HttpServer& m_server;
        const std::size_t m_index;
        EventLoop m_loop;
        std::unique_ptr<SoapEngine> m_engine;
        std::unique_ptr<char[]> m_readBuffer;
        std::unordered_map<std::uint64_t, std::shared_ptr<Connection>> m_connections;
        std::atomic<std::size_t> m_open{0};   // m_connections.size(), for /status
        std::thread m_thread;
    };

    explicit HttpServer(Dispatcher& dispatcher);
    ~HttpServer();   // stops, if still running

    HttpServer(const HttpServer&) = delete;
    HttpServer& operator=(const HttpServer&) = delete;

    // Binds 127.0.0.1:port and listens.  False and a one-line reason on
    // failure (a busy port included).
    bool listen(unsigned short port, std::string& error);
    // After a failed listen: whether another socket held the port.
    bool portWasInUse() const { return m_portInUse; }
    void start();

    // Stops accepting, answers parked requests, then ends every connection,
    // waiting up to `grace`.  True when every connection finished.
    bool stop(std::chrono::milliseconds grace);

    // For connections, on any of the loop threads.
    Dispatcher& dispatcher() { return m_dispatcher; }
    const Limits& limits() const { return m_limits; }
    // Wakes parked requests, each on the thread that owns its connection,
    // after the request in hand.
    void wake(Wakes wakes);
    void refused(const std::string& what, const std::string& detail);
    void countOutcome(int status, const std::string& reason);
    std::string statusJson();
    std::string metricsText();
    // The bytes connections hold in their buffers, against the budget.
    void charge(std::ptrdiff_t bytes)
    {
        m_bufferedBytes.fetch_add(static_cast<std::size_t>(bytes), std::memory_order_relaxed);
    }
    bool bufferBudgetLeft() const
    {
        return m_bufferedBytes.load(std::memory_order_relaxed) < m_limits.totalBufferBytes;
    }
    std::size_t bufferedBytes() const { return m_bufferedBytes.load(std::memory_order_relaxed); }
    void connectionEnded();

private:
    class Listener;
    void onAcceptable();
    bool fromTrustedUser(int fd);
    void pauseAccepting(Clock::time_point now);
    void tickFirst(Clock::time_point now);
    void beginStop();

    Dispatcher& m_dispatcher;
    Limits m_limits;
    std::vector<std::unique_ptr<LoopThread>> m_threads;
    int m_listenFd = -1;
    bool m_portInUse = false;
    bool m_listening = false;              // first thread only
    Clock::time_point m_acceptResumes;     // first thread only: after running out of descriptors
    bool m_acceptPaused = false;
    std::size_t m_nextThread = 0;          // first thread only
    std::uint64_t m_nextConnection = 1;    // first thread only
    Clock::time_point m_nextHousekeeping;  // first thread only
    std::atomic<std::size_t> m_open{0};
    std::atomic<std::uint64_t> m_refusedOtherUser{0};
    std::atomic<std::uint64_t> m_refusedBusy{0};
    std::atomic<std::uint64_t> m_moved{0};   // connections moved to the loop that wakes them
    std::atomic<std::size_t> m_bufferedBytes{0};
    std::atomic<bool> m_stopping{false};
    bool m_started = false;

    std::mutex m_stopMutex;
    std::condition_variable m_stopped;
};

}  // namespace service
}  // namespace relaygate

#endif
