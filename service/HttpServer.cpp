/*
 * Runs the loopback HTTP endpoint on one event-loop thread. An accepted socket passes the owner
 * check and the connection limit, then lives in m_connections as a Connection until
 * connectionClosed() drops it. A timer that re-arms itself checks deadlines, retries paused reads
 * and runs the dispatcher's housekeeping. Other threads hand work over by posting to m_io, so the
 * connection map and plain counters need no lock; only the stop handshake uses a mutex. listen()
 * must succeed before start(), and stop() ends the loop and joins its thread.
 */
#include "HttpServer.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include <sys/socket.h>

#include <boost/asio/post.hpp>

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
// Tested only during a sweep, so it rounds up to the next one: with sweeps 100 ms apart, 250 ms
// becomes about 300.
constexpr auto kHousekeepingInterval = std::chrono::milliseconds(250);
// How long a kept-alive connection may stay silent beyond a poll's hold.
constexpr std::chrono::seconds kIdleMargin{60};
constexpr auto kAcceptPause = std::chrono::milliseconds(100);

const char kBusyReply[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Fields not set here keep their defaults from Limits, such as writeTimeout. A poll hold of 20
// seconds gives an idle limit of 20 + 60 = 80 seconds.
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

// The acceptor and timers are built on m_io, so it must stay declared before them. m_connections
// is declared later still, so it is destroyed while m_io exists.
HttpServer::HttpServer(Dispatcher& dispatcher)
    : m_dispatcher(dispatcher),
      m_limits(limitsFor(dispatcher.config())),
      m_engine(std::make_unique<SoapEngine>(dispatcher.config().maxRequestBytes)),
      m_readBuffer(new char[kReadBufferBytes]),
      m_io(1),
      m_acceptor(m_io),
      m_sweepTimer(m_io),
      m_acceptRetry(m_io)
{
    // Requests parked by traffic from outside the loop (the cluster) are
    // woken on the loop, like every other.
    m_dispatcher.setWaker([this](Wakes wakes) {
        boost::asio::post(m_io, [this, wakes = std::move(wakes)]() mutable { wake(std::move(wakes)); });
    });
}

HttpServer::~HttpServer()
{
    stop(std::chrono::milliseconds(2000));
    m_dispatcher.setWaker(nullptr);
}

bool HttpServer::listen(unsigned short port, std::string& error)
{
    namespace ip = boost::asio::ip;
    boost::system::error_code ec;
    const ip::tcp::endpoint endpoint(ip::address_v4::loopback(), port);
    m_acceptor.open(endpoint.protocol(), ec);
    // Lets the port be bound again after a restart while old connections linger in TIME_WAIT.
    if (!ec)
        m_acceptor.set_option(ip::tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        m_acceptor.bind(endpoint, ec);
    if (!ec)
        m_acceptor.listen(kListenBacklog, ec);
    if (ec) {
        error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                (ec == boost::asio::error::address_in_use ? std::string("the port is in use") : ec.message());
        boost::system::error_code ignored;
        m_acceptor.close(ignored);
        return false;
    }
    return true;
}

// The first accept and sweep are issued before the thread exists, so no handler runs beside them
// and run() finds work instead of returning at once.
void HttpServer::start()
{
    m_nextHousekeeping = Clock::now() + kHousekeepingInterval;
    accept();
    sweep();
    m_loop = std::thread([this] {
        try {
            m_io.run();
        } catch (const std::exception& e) {
            // Out of memory in a handler: the service cannot go on safely.
            m_dispatcher.log().error(std::string("the event loop failed: ") + e.what());
            std::_Exit(1);
        }
    });
}

void HttpServer::accept()
{
    m_acceptor.async_accept([this](const boost::system::error_code& error, boost::asio::ip::tcp::socket socket) {
        onAccepted(error, std::move(socket));
    });
}

// A client whose owner cannot be determined is refused as well, so m_refusedOtherUser counts both
// cases.
bool HttpServer::fromTrustedUser(int fd)
{
    uid_t owner = 0;
    std::string error;
    if (loopback::clientOwner(fd, owner, error) && loopback::isTrustedOwner(owner, error))
        return true;
    ++m_refusedOtherUser;
    m_dispatcher.throttledLog().note(LogLevel::Warning, "connection refused", error, Clock::now());
    return false;
}

void HttpServer::onAccepted(const boost::system::error_code& error, boost::asio::ip::tcp::socket socket)
{
    if (m_stopping)
        return;
    if (error) {
        if (error == boost::asio::error::operation_aborted)
            return;
        m_dispatcher.throttledLog().note(LogLevel::Warning, "accepting a connection failed", error.message(),
                                         Clock::now());
        // The client stays in the backlog when descriptors run out, so accepting again at once
        // would fail again and keep the loop spinning.
        if (error == boost::asio::error::no_descriptors || error.value() == ENFILE) {
            // Let connections close before trying again.
            m_acceptRetry.expires_after(kAcceptPause);
            m_acceptRetry.async_wait([this](const boost::system::error_code& e) {
                // The flag covers a timer that had already expired, its handler queued without an
                // error, when beginStop() cancelled it.
                if (!e && !m_stopping)
                    accept();
            });
            return;
        }
        accept();
        return;
    }
    const int fd = socket.native_handle();
    if (!fromTrustedUser(fd)) {
        boost::system::error_code ignored;
        socket.close(ignored);
    } else if (m_connections.size() >= m_dispatcher.config().maxConnections) {
        // Best effort, never blocking.
        ssize_t ignored = ::send(fd, kBusyReply, sizeof kBusyReply - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
        (void)ignored;
        ++m_refusedBusy;
        m_dispatcher.throttledLog().note(
            LogLevel::Warning, "connection refused",
            std::to_string(m_connections.size()) + " connections already open (MaxConnections)", Clock::now());
        boost::system::error_code closeError;
        socket.close(closeError);
    } else {
        const std::uint64_t id = m_nextConnection++;
        // Entered in the map before start(), so a connection that ends during start() finds its
        // entry to erase; the local pointer keeps the object alive until the call returns.
        auto connection = std::make_shared<Connection>(*this, std::move(socket), id);
        m_connections.emplace(id, connection);
        connection->start();
    }
    accept();
}

void HttpServer::sweep()
{
    const Clock::time_point now = Clock::now();
    // Works on a copy because a connection that closes during these calls erases itself from
    // m_connections, which would invalidate the iterator. The copied pointers also keep it alive
    // for the second pass.
    std::vector<std::shared_ptr<Connection>> connections;
    connections.reserve(m_connections.size());
    for (const auto& entry : m_connections)
        connections.push_back(entry.second);
    for (const auto& connection : connections)
        connection->checkDeadlines(now);
    // Connections that stopped reading for the budget try again.
    for (const auto& connection : connections)
        connection->retryReading();
    if (now >= m_nextHousekeeping) {
        Wakes wakes;
        m_dispatcher.housekeep(now, wakes);
        wake(std::move(wakes));
        m_nextHousekeeping = now + kHousekeepingInterval;
    }
    // Looked at only here, so stop() may learn of the last closed connection one sweep interval
    // late.
    if (m_stopping && m_connections.empty()) {
        std::lock_guard<std::mutex> lock(m_stopMutex);
        m_allClosed = true;
        m_stopped.notify_all();
    }
    // Re-armed even while stopping, since the sweep is what reports that all connections have
    // gone; the last step of stop() cancels it.
    m_sweepTimer.expires_after(kSweepInterval);
    m_sweepTimer.async_wait([this](const boost::system::error_code& error) {
        if (!error)
            sweep();
    });
}

void HttpServer::wake(Wakes wakes)
{
    // Woken requests are served after the one in hand, on this thread.
    for (auto& entry : wakes) {
        boost::asio::post(m_io, [waiter = std::move(entry.first), reason = entry.second] { waiter->wake(reason); });
    }
}

void HttpServer::connectionClosed(std::uint64_t id)
{
    m_connections.erase(id);
}

void HttpServer::refused(const std::string& what, const std::string& detail)
{
    m_dispatcher.countRefusedRequest();
    m_dispatcher.throttledLog().note(LogLevel::Warning, "refused " + what, detail, Clock::now());
}

// Statuses from 100 to 599 are HTTP answers: 404 is passed over, while SOAP_FAULT (12) is counted
// and logged.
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

std::string HttpServer::statusJson()
{
    // Filled by position: open, max, refusedOtherUser, refusedBusy. Reordering the struct's fields
    // would swap figures without a compile error.
    ConnectionCounts counts{m_connections.size(), m_dispatcher.config().maxConnections, m_refusedOtherUser,
                            m_refusedBusy};
    std::string document = m_dispatcher.statusJson(counts);
    // The connections' own figures go into their object.  Its key cannot
    // occur inside a string of the document, where quotes are escaped.
    const std::string key = "\"connections\":{";
    // The new members go right after the opening brace and end in a comma, so the object must
    // already hold at least one member. Without the key the document is returned unchanged.
    const std::size_t at = document.find(key);
    if (at != std::string::npos)
        document.insert(at + key.size(), "\"bufferedBytes\":" + std::to_string(bufferedBytes()) +
                                             ",\"bufferBudget\":" + std::to_string(m_limits.totalBufferBytes) + ",");
    return document;
}

std::string HttpServer::metricsText()
{
    ConnectionCounts counts{m_connections.size(), m_dispatcher.config().maxConnections, m_refusedOtherUser,
                            m_refusedBusy};
    std::string text = m_dispatcher.metricsText(counts);
    text += "# HELP relaygated_connection_buffered_bytes Bytes of requests and answers connections hold.\n"
            "# TYPE relaygated_connection_buffered_bytes gauge\nrelaygated_connection_buffered_bytes " +
            std::to_string(bufferedBytes()) + "\n";
    return text;
}

void HttpServer::beginStop()
{
    // Set first, so that an accept already completed but not yet handled is dropped by
    // onAccepted().
    m_stopping = true;
    boost::system::error_code ignored;
    m_acceptor.close(ignored);
    m_acceptRetry.cancel();
    Wakes wakes;
    m_dispatcher.shutdown(wakes);
    // Called directly rather than posted through wake(), so every parked request has been woken
    // before the connections are told to drain.
    for (auto& entry : wakes)
        entry.first->wake(entry.second);
    std::vector<std::shared_ptr<Connection>> connections;
    for (const auto& entry : m_connections)
        connections.push_back(entry.second);
    for (const auto& connection : connections)
        connection->drain();
}

bool HttpServer::stop(std::chrono::milliseconds grace)
{
    // Never started or already joined: this lets the destructor call stop() again after an
    // explicit stop.
    if (!m_loop.joinable())
        return true;
    boost::asio::post(m_io, [this] { beginStop(); });
    bool finished = false;
    {
        std::unique_lock<std::mutex> lock(m_stopMutex);
        // The predicate covers a notification sent before the wait began; if the grace runs out
        // first, the result is false.
        finished = m_stopped.wait_for(lock, grace, [this] { return m_allClosed; });
    }
    // Posted whether or not the grace sufficed: connections still open are closed on the loop's
    // thread, then the loop is ended so that join() can return.
    boost::asio::post(m_io, [this] {
        std::vector<std::shared_ptr<Connection>> connections;
        for (const auto& entry : m_connections)
            connections.push_back(entry.second);
        for (const auto& connection : connections)
            connection->close();
        m_sweepTimer.cancel();
        m_io.stop();
    });
    m_loop.join();
    return finished;
}

}  // namespace service
}  // namespace relaygate
