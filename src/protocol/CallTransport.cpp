#include "protocol/CallTransport.h"

#include <loopback/PeerOwner.h>

#include "protocol/ReaderLimits.h"
#include "protocol/ReplyHead.h"
#include "protocol/ReplyScanner.h"
#include "protocol/SoapContext.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <new>
#include <set>
#include <string>

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace relaygate {

namespace {

using Clock = std::chrono::steady_clock;
using Microseconds = std::chrono::microseconds;

const char* const kPluginId = "relaygate-call-transport";

// The reader gets a reply in slices this large, so that the checks between
// slices bound what one slice can make it do.
const std::size_t kReplySliceBytes = 8192;
// A request up to this size leaves in one send.
const std::size_t kRequestBufferBytes = 65536;
// A socket time limit may run this much past the call's deadline before it
// is set again; setting it costs a system call.
const Microseconds kTimeLimitSlack = std::chrono::milliseconds(20);
const Microseconds kUnknown = Microseconds::max();

struct Transport {
    Transport() : scanner(kMaxReplyNamespacesInScope) {}

    Microseconds connectLimit = std::chrono::seconds(5);
    Microseconds callLimit = std::chrono::seconds(30);

    // The call under way.
    Clock::time_point deadline;
    bool timedOut = false;
    int refusal = SOAP_OK;
    std::string problem;
    std::string pending;        // written, not yet sent
    std::size_t received = 0;   // bytes of the reply so far, head included
    bool inBody = false;
    bool bodyIsXml = false;     // else an HTTP error's body, which gSOAP reads as text
    ReplyScanner scanner;
    std::string replay;         // given back by the reader, served before the connection
    std::size_t replayed = 0;
    bool lastWasReplay = false;
    bool quickPayload = true;
    bool quickBegin = true;
    bool idTableEmpty = true;   // a new context's is

    // The time limits set on the socket this transport opened.
    int armedSocket = -1;
    Microseconds armedReceive = kUnknown;
    Microseconds armedSend = kUnknown;

    // gSOAP's own callbacks, for a context that writes to or reads from a
    // stream instead of a connection (soap->os, soap->is).
    int (*httpParse)(struct soap*) = nullptr;
    int (*headerParse)(struct soap*, const char*, const char*) = nullptr;
    int (*closeSocket)(struct soap*, SOAP_SOCKET) = nullptr;
    int (*streamSend)(struct soap*, const char*, std::size_t) = nullptr;
    std::size_t (*streamReceive)(struct soap*, char*, std::size_t) = nullptr;
};

// The sockets of every dispatcher connection of the process, so that the
// exit can cut the calls in flight.  A socket is closed under the same lock,
// so a cut never meets a number that another socket got since.  Never
// destroyed: the exit handler runs while static objects go.
std::mutex& liveSocketsMutex()
{
    static std::mutex* mutex = new std::mutex;
    return *mutex;
}

std::set<int>& liveSockets()
{
    static std::set<int>* sockets = new std::set<int>;
    return *sockets;
}

std::atomic<bool> s_interrupted(false);

Transport* transportOf(struct soap* soap)
{
    return static_cast<Transport*>(soap_lookup_plugin(soap, kPluginId));
}

void refuse(Transport& transport, int status, const std::string& problem)
{
    if (transport.refusal == SOAP_OK && !transport.timedOut) {
        transport.refusal = status;
        transport.problem = problem;
    }
}

Microseconds timeLeft(const Transport& transport)
{
    return std::chrono::duration_cast<Microseconds>(transport.deadline - Clock::now());
}

void markTimedOut(Transport& transport)
{
    if (transport.refusal != SOAP_OK || transport.timedOut)
        return;
    transport.timedOut = true;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(transport.callLimit).count();
    transport.problem = "no complete answer within the call's limit of " + std::to_string(seconds) + " s";
}

// Sets the socket's time limit for one direction when the one in force
// could outlast the call.  False when nothing is left of the call.
bool armTimeLimit(int fd, int option, Microseconds& armed, Microseconds left)
{
    if (left <= Microseconds::zero())
        return false;
    if (armed != kUnknown && armed <= left + kTimeLimitSlack)
        return true;
    // Zero would mean no limit at all.
    const Microseconds value = std::max(left, Microseconds(1000));
    timeval limit;
    limit.tv_sec = static_cast<time_t>(value.count() / 1000000);
    limit.tv_usec = static_cast<suseconds_t>(value.count() % 1000000);
    if (::setsockopt(fd, SOL_SOCKET, option, &limit, sizeof limit) != 0)
        return false;
    armed = value;
    return true;
}

// The limits set on a socket are known only for the socket they were set
// on; closeConnection forgets them when it goes, so that a new socket that
// gets the same number is not taken for it.
void noteSocket(Transport& transport, int fd)
{
    if (transport.armedSocket != fd) {
        transport.armedSocket = fd;
        transport.armedReceive = kUnknown;
        transport.armedSend = kUnknown;
    }
}

// gSOAP's socket close callback, wrapped.
int closeConnection(struct soap* soap, SOAP_SOCKET fd)
{
    Transport& transport = *transportOf(soap);
    if (fd == transport.armedSocket)
        transport.armedSocket = -1;
    // What was given back belongs to this connection, as gSOAP's buffer does.
    transport.replay.clear();
    transport.replayed = 0;
    std::lock_guard<std::mutex> lock(liveSocketsMutex());
    liveSockets().erase(fd);
    return transport.closeSocket(soap, fd);
}

// ---- connecting -------------------------------------------------------------

bool waitForConnect(int fd, Microseconds left)
{
    pollfd entry{fd, POLLOUT, 0};
    for (;;) {
        const int milliseconds = static_cast<int>(std::max<long long>(1, (left.count() + 999) / 1000));
        const Clock::time_point start = Clock::now();
        const int ready = ::poll(&entry, 1, milliseconds);
        if (ready > 0)
            break;
        if (ready == 0 || errno != EINTR)
            return false;
        left -= std::chrono::duration_cast<Microseconds>(Clock::now() - start);
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return false;
    errno = error;
    return error == 0;
}

int connectTo(const addrinfo& address, Microseconds left, std::string& problem)
{
    const int fd = ::socket(address.ai_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_TCP);
    if (fd < 0) {
        problem = std::string("cannot make a socket: ") + std::strerror(errno);
        return -1;
    }
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0 &&
        (errno != EINPROGRESS || !waitForConnect(fd, left))) {
        problem = errno == 0 || errno == EINPROGRESS ? std::string("the connect took too long")
                                                     : std::string(std::strerror(errno));
        ::close(fd);
        return -1;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
        problem = std::string("cannot set the socket up: ") + std::strerror(errno);
        ::close(fd);
        return -1;
    }
    return fd;
}

SOAP_SOCKET openConnection(struct soap* soap, const char* /*endpoint*/, const char* host, int port)
{
    Transport& transport = *transportOf(soap);
    soap->errnum = 0;
    if (soap_valid_socket(soap->socket)) {
        soap->fclosesocket(soap, soap->socket);
        soap->socket = SOAP_INVALID_SOCKET;
    }
    const std::string where = std::string(host) + ":" + std::to_string(port);
    const Microseconds left = std::min(transport.connectLimit, timeLeft(transport));

    addrinfo hints;
    std::memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* addresses = nullptr;
    const std::string service = std::to_string(port);
    int fd = -1;
    std::string problem = "the host name is not known";
    if (left > Microseconds::zero() && ::getaddrinfo(host, service.c_str(), &hints, &addresses) == 0) {
        for (const addrinfo* address = addresses; address != nullptr && fd < 0; address = address->ai_next)
            fd = connectTo(*address, left, problem);
        ::freeaddrinfo(addresses);
    } else if (left <= Microseconds::zero()) {
        problem = "no time is left for the connect";
    }
    if (fd < 0) {
        soap->errnum = errno;
        transport.problem = "cannot connect to " + where + ": " + problem;
        soap->error = SOAP_TCP_ERROR;
        return SOAP_INVALID_SOCKET;
    }

    // Nothing goes out before the kernel has said whose socket this is.
    uid_t owner = 0;
    std::string why;
    if (!loopback::serviceOwner(fd, owner, why) || !loopback::isTrustedOwner(owner, why)) {
        ::close(fd);
        transport.problem = "will not talk to " + where + ": " + why;
        soap->error = SOAP_TCP_ERROR;
        return SOAP_INVALID_SOCKET;
    }

    {
        std::lock_guard<std::mutex> lock(liveSocketsMutex());
        liveSockets().insert(fd);
    }
    noteSocket(transport, fd);
    const Microseconds callLeft = timeLeft(transport);
    armTimeLimit(fd, SO_RCVTIMEO, transport.armedReceive, callLeft);
    armTimeLimit(fd, SO_SNDTIMEO, transport.armedSend, callLeft);
    // Whatever an earlier connection left unread is not this one's.
    soap->bufidx = 0;
    soap->buflen = 0;
    transport.replay.clear();
    transport.replayed = 0;
    return fd;
}

// ---- a kept connection -----------------------------------------------------

// Called by soap_connect before a kept-alive connection is used again: one
// look, without waiting, tells whether the service has closed it (or sent
// something no request asked for).
int checkKeptConnection(struct soap* soap)
{
    char byte;
    const ssize_t n = ::recv(soap->socket, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return SOAP_OK;
    return SOAP_EOF;
}

// ---- sending ---------------------------------------------------------------

int sendAll(struct soap* soap, Transport& transport, const char* data, std::size_t size)
{
    const int fd = soap->socket;
    noteSocket(transport, fd);
    while (size > 0) {
        if (!armTimeLimit(fd, SO_SNDTIMEO, transport.armedSend, timeLeft(transport))) {
            markTimedOut(transport);
            return SOAP_EOF;
        }
        // MSG_NOSIGNAL: a service that closed the connection costs this
        // call, not the host process.
        const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
        if (n > 0) {
            data += n;
            size -= static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            transport.armedSend = kUnknown;   // set it again from what is left
            continue;
        }
        soap->errnum = errno;
        return SOAP_EOF;
    }
    return SOAP_OK;
}

int flushPending(struct soap* soap, Transport& transport)
{
    if (transport.pending.empty())
        return SOAP_OK;
    const int status = sendAll(soap, transport, transport.pending.data(), transport.pending.size());
    transport.pending.clear();
    return status;
}

// gSOAP's send callback: collects the request, so that head and body leave
// together; only a large request goes out in several sends.
int collectRequest(struct soap* soap, const char* data, std::size_t size)
{
    Transport& transport = *transportOf(soap);
    if (soap->os != nullptr)
        return transport.streamSend(soap, data, size);
    if (transport.pending.size() + size <= kRequestBufferBytes) {
        transport.pending.append(data, size);
        return SOAP_OK;
    }
    if (flushPending(soap, transport) != SOAP_OK)
        return SOAP_EOF;
    if (size <= kRequestBufferBytes) {
        transport.pending.append(data, size);
        return SOAP_OK;
    }
    return sendAll(soap, transport, data, size);
}

// ---- receiving -------------------------------------------------------------

// gSOAP's receive callback.  0 ends the reply for the reader: the
// connection closed, it failed, the call ran out of time or a check refused
// the reply.
std::size_t receiveReply(struct soap* soap, char* data, std::size_t size)
{
    Transport& transport = *transportOf(soap);
    if (soap->is != nullptr)
        return transport.streamReceive(soap, data, size);
    if (transport.refusal != SOAP_OK || transport.timedOut)
        return 0;
    if (transport.inBody) {
        const char* reason = nullptr;
        const int status = checkReaderLimits(soap, reason);
        if (status != SOAP_OK) {
            refuse(transport, status, reason);
            return 0;
        }
    }
    size = std::min(size, kReplySliceBytes);
    if (transport.replayed < transport.replay.size()) {
        const std::size_t n = std::min(size, transport.replay.size() - transport.replayed);
        std::memcpy(data, transport.replay.data() + transport.replayed, n);
        transport.replayed += n;
        transport.lastWasReplay = true;
        return n;
    }
    const int fd = soap->socket;
    if (!soap_valid_socket(fd))
        return 0;
    noteSocket(transport, fd);
    for (;;) {
        if (!armTimeLimit(fd, SO_RCVTIMEO, transport.armedReceive, timeLeft(transport))) {
            markTimedOut(transport);
            return 0;
        }
        const ssize_t n = ::recv(fd, data, size, 0);
        if (n > 0) {
            transport.received += static_cast<std::size_t>(n);
            if (transport.received > kMaxReplyBytes) {
                refuse(transport, SOAP_LENGTH, "the reply is larger than the reader accepts");
                return 0;
            }
            return static_cast<std::size_t>(n);
        }
        if (n == 0)
            return 0;
        if (errno == EINTR)
            continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            transport.armedReceive = kUnknown;   // set it again from what is left
            continue;
        }
        soap->errnum = errno;
        return 0;
    }
}

// Wraps gSOAP's HTTP head reader: whatever follows the head is body, read
// as XML unless the head gave an HTTP error.
int parseHead(struct soap* soap)
{
    Transport& transport = *transportOf(soap);
    // The service's own form of head is read in one pass (ReplyHead.h),
    // unless the header callback is not gSOAP's.
    const bool quick = transport.quickBegin && soap->fparsehdr == transport.headerParse && readCommonHead(soap);
    const int status = quick ? SOAP_OK : transport.httpParse(soap);
    transport.inBody = true;
    transport.bodyIsXml = status == SOAP_OK;
    return status;
}

int scanBody(Transport& transport, const char* data, std::size_t size)
{
    if (transport.scanner.scan(data, size))
        return SOAP_OK;
    if (transport.scanner.finding() == ReplyScanner::Finding::TooManyNamespaces)
        refuse(transport, SOAP_LENGTH, "the reply has more namespace declarations in scope than the reader accepts");
    else
        refuse(transport, SOAP_SYNTAX_ERROR, "the reply holds an entity or character reference that XML does not define");
    return transport.refusal;
}

// Called by gSOAP with every piece of the reply before its reader sees it
// (with chunked transfer: the content of the chunks).
int scanReceived(struct soap* soap, const char* data, std::size_t size)
{
    Transport& transport = *transportOf(soap);
    if (transport.lastWasReplay) {
        transport.lastWasReplay = false;   // scanned when it first arrived
        return SOAP_OK;
    }
    if (!transport.inBody || !transport.bodyIsXml)
        return SOAP_OK;
    return scanBody(transport, data, size);
}

// ---- the plugin ------------------------------------------------------------

void deleteTransport(struct soap*, struct soap_plugin* plugin)
{
    delete static_cast<Transport*>(plugin->data);
}

int createTransport(struct soap* soap, struct soap_plugin* plugin, void*)
{
    Transport* transport = new (std::nothrow) Transport;
    if (transport == nullptr)
        return SOAP_EOM;
    plugin->id = kPluginId;
    plugin->data = transport;
    plugin->fdelete = deleteTransport;
    transport->httpParse = soap->fparse;
    transport->headerParse = soap->fparsehdr;
    transport->closeSocket = soap->fclosesocket;
    transport->streamSend = soap->fsend;
    transport->streamReceive = soap->frecv;
    soap->fopen = openConnection;
    soap->fpoll = checkKeptConnection;
    soap->fsend = collectRequest;
    soap->frecv = receiveReply;
    soap->fparse = parseHead;
    soap->fclosesocket = closeConnection;
    soap->fpreparerecv = scanReceived;
    // gSOAP's own time limits would poll before every send and receive.
    soap->connect_timeout = 0;
    soap->send_timeout = 0;
    soap->recv_timeout = 0;
    return SOAP_OK;
}

}  // namespace

bool installCallTransport(struct soap* soap)
{
    return soap_register_plugin_arg(soap, createTransport, nullptr) == SOAP_OK && transportOf(soap) != nullptr;
}

void setTransportLimits(struct soap* soap, int connectSeconds, int callSeconds)
{
    Transport& transport = *transportOf(soap);
    transport.connectLimit = std::chrono::seconds(connectSeconds);
    transport.callLimit = std::chrono::seconds(callSeconds);
}

void transportLimits(struct soap* soap, int& connectSeconds, int& callSeconds)
{
    const Transport& transport = *transportOf(soap);
    connectSeconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(transport.connectLimit).count());
    callSeconds = static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(transport.callLimit).count());
}

void beginCallTransport(struct soap* soap)
{
    Transport& transport = *transportOf(soap);
    transport.deadline = Clock::now() + transport.callLimit;
    transport.timedOut = false;
    transport.refusal = SOAP_OK;
    transport.problem.clear();
    transport.pending.clear();
    transport.received = 0;
    transport.inBody = false;
    transport.bodyIsXml = false;
    transport.scanner.reset();
    transport.lastWasReplay = false;
}

int sendWrittenRequest(struct soap* soap)
{
    Transport& transport = *transportOf(soap);
    return soap->error = flushPending(soap, transport);
}

void replyBeginRead(struct soap* soap)
{
    Transport& transport = *transportOf(soap);
    if (transport.inBody)
        return;
    // No HTTP head came: the reply is body from its first byte, and what
    // gSOAP has buffered of it has not been looked at yet.
    transport.inBody = true;
    transport.bodyIsXml = true;
    if (scanBody(transport, soap->buf, soap->buflen) != SOAP_OK)
        soap->error = transport.refusal;
}

int endCallTransport(struct soap* soap, int status)
{
    Transport& transport = *transportOf(soap);
    transport.pending.clear();
    if (transport.pending.capacity() > kRequestBufferBytes)
        std::string().swap(transport.pending);
    // A reply that made the reader hold too much is refused even when its
    // reading stopped for another reason after that.
    const char* reason = nullptr;
    if (transport.inBody && checkReaderLimits(soap, reason) != SOAP_OK)
        refuse(transport, SOAP_LENGTH, reason);
    if (!transport.timedOut && transport.refusal == SOAP_OK)
        return status;
    status = transport.timedOut ? SOAP_EOF : transport.refusal;
    soap->keep_alive = 0;
    soap->error = status;
    soap_closesock(soap);
    return soap->error = status;
}

void interruptCallsInFlight()
{
    s_interrupted.store(true);
    std::lock_guard<std::mutex> lock(liveSocketsMutex());
    for (int fd : liveSockets())
        ::shutdown(fd, SHUT_RDWR);
}

bool callsWereInterrupted()
{
    return s_interrupted.load();
}

void replayToReader(struct soap* soap, const char* data, std::size_t size)
{
    Transport& transport = *transportOf(soap);
    transport.replay.erase(0, transport.replayed);
    transport.replayed = 0;
    transport.replay.insert(0, data, size);
    // gSOAP counts what it receives; these bytes were counted once.
    soap->count -= size;
}

bool quickPayloadReadingOn(struct soap* soap)
{
    const Transport* transport = transportOf(soap);
    return transport != nullptr && transport->quickPayload;
}

void setQuickPayloadReadingOn(struct soap* soap, bool on)
{
    transportOf(soap)->quickPayload = on;
}

bool quickReplyBeginOn(struct soap* soap)
{
    const Transport* transport = transportOf(soap);
    return transport != nullptr && transport->quickBegin;
}

void setQuickReplyBeginOn(struct soap* soap, bool on)
{
    transportOf(soap)->quickBegin = on;
}

bool idTableKnownEmpty(struct soap* soap)
{
    const Transport* transport = transportOf(soap);
    return transport != nullptr && transport->idTableEmpty;
}

void setIdTableKnownEmpty(struct soap* soap, bool empty)
{
    Transport* transport = transportOf(soap);
    if (transport != nullptr)
        transport->idTableEmpty = empty;
}

bool lastCallTimedOut(struct soap* soap)
{
    return transportOf(soap)->timedOut;
}

std::string lastCallProblem(struct soap* soap)
{
    return transportOf(soap)->problem;
}

}  // namespace relaygate
