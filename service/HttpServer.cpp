#include "HttpServer.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include <strings.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "soapH.h"

#include "Dispatcher.h"

namespace relaygate {
namespace service {

namespace {

constexpr int kListenBacklog = 128;
// soap_serve keeps a connection for max_keep_alive requests; a kept-alive
// client must not be cut every so often, so the bound is effectively gone.
constexpr int kMaxKeepAlive = 1 << 30;
constexpr int kSendTimeoutSeconds = 30;
// How long a kept-alive connection may stay silent between requests.
constexpr unsigned int kIdleMarginSeconds = 60;
// How long a request may stall once it has begun; loopback clients never
// pause inside a request, so one that does is stuck or hostile.
constexpr int kStallTimeoutSeconds = 10;

// How long a closing connection may take to drain what the client still
// sends, so that our last reply is not lost to a reset.
constexpr int kLingerMs = 200;
constexpr unsigned long kHeadAllowance = 2 * SOAP_BUFLEN;
constexpr std::size_t kLingerBytes = 1 << 20;

const char kBusyReply[] =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

}  // namespace

HttpServer::HttpServer(Dispatcher& dispatcher)
    : m_dispatcher(dispatcher), m_template(nullptr), m_listenFd(-1), m_wakePipe{-1, -1}
{
    const ServiceConfig& config = dispatcher.config();
    m_template = soap_new2(SOAP_IO_KEEPALIVE | SOAP_XML_STRICT | SOAP_C_UTFSTRING,
                           SOAP_IO_KEEPALIVE | SOAP_XML_TREE | SOAP_C_UTFSTRING);
    if (m_template == nullptr)
        throw std::bad_alloc();
    soap_set_namespaces(m_template, namespaces);
    m_templateConnection = Connection{this, false};
    m_template->user = &m_templateConnection;
    m_template->max_keep_alive = kMaxKeepAlive;
    // Content-Length is checked against the limit in onHeader, which can
    // still answer with a fault; this bound (head and one buffer more) is the
    // backstop for bodies of unannounced length, which are cut off.
    m_template->recv_maxlength = config.maxRequestBytes + kHeadAllowance;
    m_idleTimeout = static_cast<int>(config.pollHoldSeconds + kIdleMarginSeconds);
    m_template->recv_timeout = m_idleTimeout;
    m_template->send_timeout = kSendTimeoutSeconds;
    m_template->fget = &HttpServer::onGet;
    m_defaultParseHeader = m_template->fparsehdr;
    m_template->fparsehdr = &HttpServer::onHeader;
    m_defaultReceive = m_template->frecv;
    m_template->frecv = &HttpServer::onReceive;
    m_defaultSend = m_template->fsend;
    m_template->fsend = &HttpServer::onSend;
    m_template->fclosesocket = &HttpServer::closeSocket;
    m_template->fshutdownsocket = &HttpServer::shutdownSocket;
}

HttpServer::~HttpServer()
{
    stop(std::chrono::milliseconds(2000));
    if (m_wakePipe[0] >= 0)
        ::close(m_wakePipe[0]);
    if (m_wakePipe[1] >= 0)
        ::close(m_wakePipe[1]);
    soap_destroy(m_template);
    soap_end(m_template);
    soap_free(m_template);
}

bool HttpServer::listen(unsigned short port, std::string& error)
{
    if (::pipe2(m_wakePipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        error = std::string("cannot create a pipe: ") + std::strerror(errno);
        return false;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::string("cannot create a socket: ") + std::strerror(errno);
        return false;
    }
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        int saved = errno;
        ::close(fd);
        error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " +
                (saved == EADDRINUSE ? std::string("the port is in use") : std::string(std::strerror(saved)));
        return false;
    }
    if (::listen(fd, kListenBacklog) != 0) {
        int saved = errno;
        ::close(fd);
        error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(saved);
        return false;
    }
    m_listenFd = fd;
    return true;
}

void HttpServer::start()
{
    m_acceptor = std::thread([this] { acceptLoop(); });
}

void HttpServer::acceptLoop()
{
    Logger& log = m_dispatcher.log();
    for (;;) {
        pollfd fds[2] = {{m_listenFd, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
        int ready = ::poll(fds, 2, -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            log.error(std::string("waiting for connections failed: ") + std::strerror(errno));
            return;
        }
        if (fds[1].revents != 0)
            return;
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        int fd = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED)
                log.warning(std::string("accepting a connection failed: ") + std::strerror(errno));
            if (errno == EMFILE || errno == ENFILE)
                ::poll(nullptr, 0, 100);   // let connections close before trying again
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            if (m_stopping) {
                ::close(fd);
                return;
            }
            if (m_workers >= m_dispatcher.config().maxConnections) {
                refuse(fd);
                continue;
            }
            m_connections.insert(fd);
            ++m_workers;
        }
        try {
            std::thread([this, fd] { serve(fd); }).detach();
        } catch (const std::exception& e) {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_connections.erase(fd);
            ::close(fd);
            --m_workers;
            m_workersDone.notify_all();
            log.warning(std::string("cannot start a connection thread: ") + e.what());
        }
    }
}

void HttpServer::refuse(int fd)
{
    // Called with m_mutex held; the reply is best effort and never blocks.
    ssize_t ignored = ::send(fd, kBusyReply, sizeof kBusyReply - 1, MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)ignored;
    ::close(fd);
    m_dispatcher.log().warning("connection refused: " + std::to_string(m_workers) + " connections already open");
}

void HttpServer::serve(int fd)
{
    Connection connection{this, false};
    struct soap* soap = soap_copy(m_template);
    if (soap != nullptr) {
        soap->user = &connection;
        soap->socket = fd;
        int status = SOAP_OK;
        try {
            status = soap_serve(soap);
        } catch (const std::exception& e) {
            // Out of memory inside an operation: this connection ends, the
            // service goes on.
            m_dispatcher.log().error(std::string("a request failed: ") + e.what());
            status = SOAP_EOM;
        }
        // soap_serve answers every failure it can with a fault or an HTTP
        // error; EOF is a client that went away, HTTP codes are not faults.
        if (status != SOAP_OK && status != SOAP_EOF && !(status >= 100 && status < 600)) {
            m_dispatcher.countFault();
            if (m_dispatcher.log().enabled(LogLevel::Debug))
                m_dispatcher.log().debug("request refused with status " + std::to_string(status));
        }
        soap_destroy(soap);
        soap_end(soap);
        soap_free(soap);
    }
    lingeringClose(fd);
    std::lock_guard<std::mutex> lock(m_mutex);
    m_connections.erase(fd);
    ::close(fd);
    --m_workers;
    m_workersDone.notify_all();
}

void HttpServer::lingeringClose(int fd)
{
    ::shutdown(fd, SHUT_WR);
    char sink[16384];
    std::size_t drained = 0;
    bool peerDone = false;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kLingerMs);
    while (drained < kLingerBytes) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            break;
        pollfd pfd{fd, POLLIN, 0};
        if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0)
            break;
        ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n <= 0) {
            peerDone = true;
            break;
        }
        drained += static_cast<std::size_t>(n);
    }
    // A client still in the middle of sending a refused request is reset
    // rather than left to wait for its send time limit.
    if (drained > 0 && !peerDone) {
        linger abort{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
}

int HttpServer::onHeader(struct soap* soap, const char* key, const char* value)
{
    HttpServer& server = of(soap);
    // A body announced larger than the limit is refused before it is read.
    if (strcasecmp(key, "Content-Length") == 0) {
        char* end = nullptr;
        errno = 0;
        unsigned long long length = std::strtoull(value, &end, 10);
        if (errno != 0 || end == value || length > server.m_dispatcher.config().maxRequestBytes) {
            soap->keep_alive = 0;
            return soap->error = SOAP_LENGTH;
        }
    }
    return server.m_defaultParseHeader(soap, key, value);
}

std::size_t HttpServer::onReceive(struct soap* soap, char* buffer, std::size_t length)
{
    Connection& connection = *static_cast<Connection*>(soap->user);
    soap->recv_timeout = connection.midRequest ? kStallTimeoutSeconds : connection.server->m_idleTimeout;
    std::size_t received = connection.server->m_defaultReceive(soap, buffer, length);
    if (received > 0)
        connection.midRequest = true;
    return received;
}

int HttpServer::onSend(struct soap* soap, const char* data, std::size_t length)
{
    Connection& connection = *static_cast<Connection*>(soap->user);
    connection.midRequest = false;
    return connection.server->m_defaultSend(soap, data, length);
}

int HttpServer::shutdownSocket(struct soap*, int, int)
{
    // serve() ends every connection with a lingering close; shutting the
    // reading side here would make the client's unread request look finished
    // to it and leave a client that is still sending stuck on a shut window.
    return SOAP_OK;
}

int HttpServer::closeSocket(struct soap*, int)
{
    // The descriptor belongs to serve(), which closes it under the registry
    // lock once the context is done; closing it here could let accept reuse
    // the number while it is still registered.
    return SOAP_OK;
}

void HttpServer::shutdownConnections(int how)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    for (int fd : m_connections)
        ::shutdown(fd, how);
}

bool HttpServer::stop(std::chrono::milliseconds grace)
{
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    if (m_wakePipe[1] >= 0) {
        char byte = 1;
        ssize_t ignored = ::write(m_wakePipe[1], &byte, 1);
        (void)ignored;
    }
    if (m_acceptor.joinable())
        m_acceptor.join();
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
    }
    // Reading ends first: idle connections see the end of input, while a
    // woken poll can still write its answer.
    shutdownConnections(SHUT_RD);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_workersDone.wait_for(lock, grace / 2, [this] { return m_workers == 0; }))
        return true;
    lock.unlock();
    shutdownConnections(SHUT_RDWR);
    lock.lock();
    return m_workersDone.wait_for(lock, grace / 2, [this] { return m_workers == 0; });
}

HttpServer& HttpServer::of(struct soap* soap)
{
    return *static_cast<Connection*>(soap->user)->server;
}

bool HttpServer::peerGone(struct soap* soap)
{
    pollfd fd{soap->socket, POLLRDHUP, 0};
    if (::poll(&fd, 1, 0) < 0)
        return false;
    return (fd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

int HttpServer::onGet(struct soap* soap)
{
    HttpServer& server = of(soap);
    std::string path = soap->path;
    std::string::size_type query = path.find('?');
    if (query != std::string::npos)
        path.erase(query);
    std::string body;
    int status = SOAP_FILE;
    if (path == "/status") {
        body = server.m_dispatcher.statusJson();
        soap->http_content = "application/json";
    } else {
        body = "not found\n";
        soap->http_content = "text/plain";
        status = SOAP_FILE + 404;
    }
    if (soap_response(soap, status) || soap_send_raw(soap, body.data(), body.size()) || soap_end_send(soap))
        return soap_closesock(soap);
    return SOAP_OK;
}

}  // namespace service
}  // namespace relaygate
