/*
 * Accepts connections on the first loop thread, hands them to the loops in turn and keeps the
 * counts, limits and stop sequence they share. A loop's connection map is touched only on its own
 * thread, so work for another loop is posted there. Each loop's sweep checks deadlines; the first
 * loop's also runs housekeeping and ends a pause in accepting. The server-wide open count rises at
 * accept and falls when a connection ends, and stop() waits for it to reach zero.
 */
#include "HttpServer.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <loopback/PeerOwner.h>

#include "Connection.h"
#include "Dispatcher.h"
#include "SoapEngine.h"
#include "soapH.h"

namespace relaygate {
namespace service {

namespace {

constexpr int kListenBacklog = 1024;
// How often deadlines are looked at: the resolution of every time limit.
constexpr auto kSweepInterval = std::chrono::milliseconds(100);
constexpr auto kHousekeepingInterval = std::chrono::milliseconds(250);
// How long a kept-alive connection may stay silent beyond a poll's hold.
constexpr std::chrono::seconds kIdleMargin{60};
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

// Set once by each loop thread before its loop runs; it stays null on threads the server did not
// start.
thread_local HttpServer::LoopThread* tl_currentLoop = nullptr;

const char kBusyReply[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Turns the configuration into limits. The idle limit is added to the poll hold so that a held
// poll does not count as silence: a hold of 20 seconds gives 80.
HttpServer::Limits limitsFor(const ServiceConfig& config)
{
    HttpServer::Limits limits;
    limits.maxRequestBytes = config.maxRequestBytes;
    limits.connectionShare = connectionShareFor(config);
    limits.totalBufferBytes = config.totalBufferBytes;
    limits.requestTimeout = std::chrono::seconds(config.requestTimeoutSeconds);
    limits.idleTimeout = std::chrono::seconds(config.pollHoldSeconds) + kIdleMargin;
    return limits;
}

}  // namespace

// Passes the listening socket's readiness to the server; the first loop owns it through its
// handler table.
class HttpServer::Listener : public IoHandler {
public:
    explicit Listener(HttpServer& server) : m_server(server) {}
    void onReady(std::uint32_t) override { m_server.onAcceptable(); }

private:
    HttpServer& m_server;
};

HttpServer::LoopThread::LoopThread(HttpServer& server, std::size_t index)
    : m_server(server),
      m_index(index),
      m_engine(std::make_unique<SoapEngine>(server.dispatcher().config().maxRequestBytes)),
      m_readBuffer(new char[kReadBufferBytes])
{
}

HttpServer::LoopThread::~LoopThread() = default;

void HttpServer::LoopThread::adopt(int fd, std::uint64_t id)
{
    // A posted adopt() may run after stopping began. The connection was already counted at accept,
    // so it must be uncounted here or stop() would wait out its grace.
    if (m_server.m_stopping.load(std::memory_order_relaxed)) {
        ::close(fd);
        m_server.connectionEnded();
        return;
    }
    auto connection = std::make_shared<Connection>(*this, fd, id);
    // Entered in the map before start(), so that a connection ending during start() is found by
    // connectionClosed().
    m_connections.emplace(id, connection);
    m_open.store(m_connections.size(), std::memory_order_relaxed);
    connection->start();
}

void HttpServer::LoopThread::connectionClosed(std::uint64_t id)
{
    // A second call for the same id finds nothing, so the server's count falls only once per
    // connection.
    if (m_connections.erase(id) == 0)
        return;
    m_open.store(m_connections.size(), std::memory_order_relaxed);
    m_server.connectionEnded();
}

// Unlike connectionClosed(), this leaves the server-wide count alone: the connection is still open
// and only changes loops. The caller needs its own reference, as the map's may be the last.
void HttpServer::LoopThread::release(std::uint64_t id)
{
    if (m_connections.erase(id) != 0)
        m_open.store(m_connections.size(), std::memory_order_relaxed);
}

void HttpServer::LoopThread::adoptMoved(const std::shared_ptr<Connection>& connection)
{
    m_connections.emplace(connection->id(), connection);
    m_open.store(m_connections.size(), std::memory_order_relaxed);
    m_server.m_moved.fetch_add(1, std::memory_order_relaxed);
    connection->arrived();
}

HttpServer::LoopThread* HttpServer::LoopThread::current()
{
    return tl_currentLoop;
}

bool HttpServer::LoopThread::stopping() const
{
    return m_server.m_stopping.load(std::memory_order_relaxed);
}

// Works on a copy of the list because a connection that closes erases itself from the map, which
// would upset the iteration. The copied pointers also keep closed connections alive until the
// sweep ends.
void HttpServer::LoopThread::sweep(Clock::time_point now)
{
    std::vector<std::shared_ptr<Connection>> connections;
    connections.reserve(m_connections.size());
    for (const auto& entry : m_connections)
        connections.push_back(entry.second);
    // Deadlines go first, so buffer space given up by connections closed here is there for those
    // that retry reading.
    for (const auto& connection : connections)
        connection->checkDeadlines(now);
    // Connections that stopped reading for the budget try again.
    for (const auto& connection : connections)
        connection->retryReading();
    if (m_index == 0)
        m_server.tickFirst(now);
}

void HttpServer::LoopThread::drainAll()
{
    std::vector<std::shared_ptr<Connection>> connections;
    for (const auto& entry : m_connections)
        connections.push_back(entry.second);
    for (const auto& connection : connections)
        connection->drain();
}

void HttpServer::LoopThread::closeAll()
{
    std::vector<std::shared_ptr<Connection>> connections;
    for (const auto& entry : m_connections)
        connections.push_back(entry.second);
    for (const auto& connection : connections)
        connection->close();
}

HttpServer::HttpServer(Dispatcher& dispatcher) : m_dispatcher(dispatcher), m_limits(limitsFor(dispatcher.config()))
{
    // A configured 0 still gives one thread; the rest of the code relies on there being a first
    // one.
    const std::size_t threads = std::max(1u, dispatcher.config().serviceThreads);
    for (std::size_t i = 0; i < threads; ++i)
        m_threads.push_back(std::make_unique<LoopThread>(*this, i));
    // Requests parked by traffic from outside the loops (the cluster) are
    // woken on their own loops, like every other.
    m_dispatcher.setWaker([this](Wakes wakes) { wake(std::move(wakes)); });
}

HttpServer::~HttpServer()
{
    stop(std::chrono::milliseconds(2000));
    // The waker captures this server, so it is taken back before the members go.
    m_dispatcher.setWaker(nullptr);
    if (m_listenFd >= 0)
        ::close(m_listenFd);
}

bool HttpServer::listen(unsigned short port, std::string& error)
{
    m_portInUse = false;
    // Builds the message before closing, and leaves m_listenFd at -1 so that a failed listen() can
    // be tried again.
    auto fail = [&](const std::string& why) {
        error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + why;
        if (m_listenFd >= 0)
            ::close(m_listenFd);
        m_listenFd = -1;
        return false;
    };
    m_listenFd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (m_listenFd < 0)
        return fail(std::strerror(errno));
    int on = 1;
    ::setsockopt(m_listenFd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(m_listenFd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(m_listenFd, kListenBacklog) != 0) {
        // Read before fail() closes the socket, which could change errno.
        m_portInUse = errno == EADDRINUSE;
        return fail(m_portInUse ? std::string("the port is in use") : std::strerror(errno));
    }
    return true;
}

void HttpServer::start()
{
    m_nextHousekeeping = Clock::now() + kHousekeepingInterval;
    LoopThread& first = *m_threads.front();
    // Done before any thread runs, since the loop's handler table has no lock.
    if (m_listenFd >= 0 && first.m_loop.watch(m_listenFd, EPOLLIN, std::make_shared<Listener>(*this)))
        m_listening = true;
    for (auto& thread : m_threads) {
        LoopThread* self = thread.get();
        thread->m_thread = std::thread([this, self] {
            tl_currentLoop = self;
            try {
                self->m_loop.run(kSweepInterval, [self](Clock::time_point now) { self->sweep(now); });
            } catch (const std::exception& e) {
                // Out of memory in a handler: the service cannot go on safely.
                m_dispatcher.log().error(std::string("the event loop failed: ") + e.what());
                // Ends the process without running destructors, as the other loops may still be
                // using the same objects.
                std::_Exit(1);
            }
        });
    }
    m_started = true;
}

// Passes a connection only when its owner can be found and the owner check accepts it; a failed
// lookup therefore refuses. Either step leaves its reason in error for the log.
bool HttpServer::fromTrustedUser(int fd)
{
    uid_t owner = 0;
    std::string error;
    if (loopback::clientOwner(fd, owner, error) && loopback::isTrustedOwner(owner, error))
        return true;
    m_refusedOtherUser.fetch_add(1, std::memory_order_relaxed);
    m_dispatcher.throttledLog().note(LogLevel::Warning, "connection refused", error, Clock::now());
    return false;
}

void HttpServer::pauseAccepting(Clock::time_point now)
{
    // Let connections close before trying again.
    m_acceptPaused = true;
    m_acceptResumes = now + kAcceptPause;
    // The waiting connection keeps the listening socket ready, so with level-triggered epoll the
    // loop would spin. Watching for nothing stops that until tickFirst() restores EPOLLIN.
    m_threads.front()->m_loop.change(m_listenFd, 0);
}

// Accepts until the backlog is empty. An interrupted call or a client that already left moves on
// to the next; other errors end this turn, and running out of descriptors or memory also pauses
// accepting.
void HttpServer::onAcceptable()
{
    while (!m_stopping.load(std::memory_order_relaxed)) {
        const int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK)
                return;
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            m_dispatcher.throttledLog().note(LogLevel::Warning, "accepting a connection failed", std::strerror(errno),
                                             Clock::now());
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)
                pauseAccepting(Clock::now());
            return;
        }
        if (!fromTrustedUser(fd)) {
            ::close(fd);
            continue;
        }
        const std::size_t open = m_open.load(std::memory_order_relaxed);
        // Only this thread raises the count, so it cannot pass the maximum between this check and
        // the increment below.
        if (open >= m_dispatcher.config().maxConnections) {
            // Best effort, never blocking.
            ssize_t ignored = ::send(fd, kBusyReply, sizeof kBusyReply - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
            (void)ignored;
            m_refusedBusy.fetch_add(1, std::memory_order_relaxed);
            m_dispatcher.throttledLog().note(LogLevel::Warning, "connection refused",
                                             std::to_string(open) + " connections already open (MaxConnections)",
                                             Clock::now());
            ::close(fd);
            continue;
        }
        // Counted before the hand-over, so stop() also waits for connections whose adopt() is
        // still queued.
        m_open.fetch_add(1, std::memory_order_relaxed);
        const std::uint64_t id = m_nextConnection++;
        LoopThread& owner = *m_threads[m_nextThread];
        // With three threads the owners go 0, 1, 2, 0; refused connections do not use up a turn.
        m_nextThread = (m_nextThread + 1) % m_threads.size();
        if (&owner == m_threads.front().get())
            owner.adopt(fd, id);
        else
            owner.m_loop.post([&owner, fd, id] { owner.adopt(fd, id); });
    }
}

// Runs within the first loop's sweep, so its times are rounded up to a sweep: housekeeping due
// after 250 ms runs at about 300.
void HttpServer::tickFirst(Clock::time_point now)
{
    if (m_acceptPaused && now >= m_acceptResumes && !m_stopping.load(std::memory_order_relaxed)) {
        m_acceptPaused = false;
        m_threads.front()->m_loop.change(m_listenFd, EPOLLIN);
    }
    if (now >= m_nextHousekeeping) {
        Wakes wakes;
        m_dispatcher.housekeep(now, wakes);
        wake(std::move(wakes));
        m_nextHousekeeping = now + kHousekeepingInterval;
    }
}

void HttpServer::wake(Wakes wakes)
{
    // Each waiter is served on its connection's thread, after the request
    // in hand.
    for (auto& entry : wakes)
        entry.first->wake(entry.second);
}

// The previous value 1 means this was the last connection. The count changes outside the mutex, so
// the lock is taken before notifying: a stop() that has just checked its condition is then already
// waiting and does not miss it.
void HttpServer::connectionEnded()
{
    if (m_open.fetch_sub(1, std::memory_order_acq_rel) == 1 && m_stopping.load(std::memory_order_relaxed)) {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_stopped.notify_all();
    }
}

void HttpServer::refused(const std::string& what, const std::string& detail)
{
    m_dispatcher.countRefusedRequest();
    m_dispatcher.throttledLog().note(LogLevel::Warning, "refused " + what, detail, Clock::now());
}

void HttpServer::countOutcome(int status, const std::string& reason)
{
    // A fault answered to the client; HTTP-level answers are not faults.
    if (status != SOAP_OK && status != SOAP_EOF && !(status >= 100 && status < 600)) {
        m_dispatcher.countFault();
        m_dispatcher.throttledLog().note(LogLevel::Info, "request answered with a fault",
                                         reason.empty() ? "gSOAP status " + std::to_string(status) : reason,
                                         Clock::now());
    }
}

// Adds the server's figures to the dispatcher's document by inserting them right after the opening
// brace of the connections object. If that key is not found, the document is returned unchanged.
std::string HttpServer::statusJson()
{
    ConnectionCounts counts{m_open.load(std::memory_order_relaxed), m_dispatcher.config().maxConnections,
                            m_refusedOtherUser.load(std::memory_order_relaxed),
                            m_refusedBusy.load(std::memory_order_relaxed)};
    std::string document = m_dispatcher.statusJson(counts);
    // The connections' own figures go into their object.  Its key cannot
    // occur inside a string of the document, where quotes are escaped.
    const std::string key = "\"connections\":{";
    const std::size_t at = document.find(key);
    if (at != std::string::npos) {
        std::string threads;
        // Two loops with 3 and 2 connections give 3,2. A connection between loops, or queued for
        // adoption, is in neither figure, so the sum can be below the server-wide count.
        for (const auto& thread : m_threads)
            threads += (threads.empty() ? "" : ",") + std::to_string(thread->open());
        // The inserted text ends in a comma, so the object must already hold at least one member.
        document.insert(at + key.size(), "\"bufferedBytes\":" + std::to_string(bufferedBytes()) +
                                             ",\"bufferBudget\":" + std::to_string(m_limits.totalBufferBytes) +
                                             ",\"threads\":[" + threads + "],\"moved\":" +
                                             std::to_string(m_moved.load(std::memory_order_relaxed)) + ",");
    }
    return document;
}

std::string HttpServer::metricsText()
{
    ConnectionCounts counts{m_open.load(std::memory_order_relaxed), m_dispatcher.config().maxConnections,
                            m_refusedOtherUser.load(std::memory_order_relaxed),
                            m_refusedBusy.load(std::memory_order_relaxed)};
    std::string text = m_dispatcher.metricsText(counts);
    // Appended as whole lines, which relies on the dispatcher's text ending with a newline.
    text += "# HELP relaygated_connection_buffered_bytes Bytes of requests and answers connections hold.\n"
            "# TYPE relaygated_connection_buffered_bytes gauge\nrelaygated_connection_buffered_bytes " +
            std::to_string(bufferedBytes()) + "\n";
    return text;
}

// The flag is set first, so connections still queued for adoption are closed rather than started.
// The listening socket leaves epoll before it is closed. Parked requests are then woken, and each
// loop drains its own connections.
void HttpServer::beginStop()
{
    // On the first thread.
    m_stopping.store(true, std::memory_order_relaxed);
    if (m_listening) {
        m_threads.front()->m_loop.unwatch(m_listenFd);
        m_listening = false;
    }
    ::close(m_listenFd);
    m_listenFd = -1;
    Wakes wakes;
    m_dispatcher.shutdown(wakes);
    wake(std::move(wakes));
    // After the wakes, on every thread.
    for (auto& thread : m_threads) {
        LoopThread* self = thread.get();
        self->m_loop.post([self] { self->drainAll(); });
    }
    // With no connection left, connectionEnded() may not run again, so stop() is notified from
    // here.
    if (m_open.load(std::memory_order_acquire) == 0) {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_stopped.notify_all();
    }
}

// Call it from outside the loops, because it waits for them and joins their threads. A second
// call, such as the destructor's, returns true at once. False means the grace ran out and the
// remaining connections were cut off.
bool HttpServer::stop(std::chrono::milliseconds grace)
{
    if (!m_started)
        return true;
    m_started = false;
    m_threads.front()->m_loop.post([this] { beginStop(); });
    bool finished = false;
    {
        std::unique_lock<std::mutex> lock(m_stopMutex);
        finished = m_stopped.wait_for(lock, grace, [this] {
            // The count may be zero before beginStop() has run, so the flag is checked too.
            return m_stopping.load(std::memory_order_relaxed) && m_open.load(std::memory_order_acquire) == 0;
        });
    }
    for (auto& thread : m_threads) {
        LoopThread* self = thread.get();
        // Closing and stopping share one task because tasks left behind a stop are not run. Every
        // loop gets its task before the first join, so they wind down side by side.
        self->m_loop.post([self] {
            self->closeAll();
            self->m_loop.stop();
        });
    }
    for (auto& thread : m_threads)
        thread->m_thread.join();
    return finished;
}

}  // namespace service
}  // namespace relaygate
