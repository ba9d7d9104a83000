/*
 * Serves HTTP on a loopback port with one accepting thread and one thread per connection, which
 * share a State under its mutex. A connection thread reads a request, records it, picks a reply
 * and sends it, and repeats this until the reply, the client or a stop ends the connection.
 * Stopping sets `stopped`, shuts the sockets down to wake blocked calls and signals `changed` to
 * wake pauses; the destructor then joins the connection threads. The SOAP helpers scan the text
 * for tags and do not parse it as XML.
 */
#include "ScriptedPeer.h"

#include "ContractNamespaces.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace relaygate {
namespace testing {

namespace {

// A request larger than this is not something the library sends; the
// connection is dropped instead of buffering without bound.
const std::size_t kMaxRequestBytes = 64u * 1024u * 1024u;
// Tested before each read while the blank line is still missing, so the buffer can exceed it by up
// to one read of 16384 bytes.
const std::size_t kMaxHeadBytes = 64u * 1024u;

std::string lowerCase(std::string text)
{
    // The parameter is unsigned char because std::tolower is undefined for negative values other
    // than EOF, which a plain char above 0x7F may become.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trim(const std::string& text)
{
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos)
        return std::string();
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string xmlEscape(const std::string& text)
{
    std::string out;
    for (char c : text) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        default: out += c;
        }
    }
    return out;
}

const char* reasonPhrase(int status)
{
    switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

bool sendAll(int fd, const std::string& data)
{
    std::size_t sent = 0;
    // send may take only part of the data, so each round goes on from `sent`. MSG_NOSIGNAL makes a
    // client that has gone a false return instead of a SIGPIPE, which would by default end the
    // test process.
    while (sent < data.size()) {
        const ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

namespace {

// One start tag found by scanning: where it begins and ends, its local name
// and whether it closes itself.
struct StartTag {
    std::size_t begin = std::string::npos;
    std::size_t end = std::string::npos;   // one past '>'
    std::string localName;
    bool selfClosing = false;
};

// The next start tag at or after `from` (comments, declarations and end
// tags are stepped over); begin is npos when there is none.
StartTag nextStartTag(const std::string& text, std::size_t from)
{
    StartTag tag;
    std::size_t pos = from;
    while ((pos = text.find('<', pos)) != std::string::npos) {
        const char next = pos + 1 < text.size() ? text[pos + 1] : '\0';
        if (next == '/' || next == '?' || next == '!') {
            ++pos;
            continue;
        }
        // For "<ns3:Token>abc" from position 0, nameEnd and close are both 10, so end is 11 and
        // localName is "Token". A tag cut off before its '>' counts as none: begin stays npos.
        const std::size_t nameEnd = text.find_first_of(" \t\r\n/>", pos + 1);
        const std::size_t close = text.find('>', pos);
        if (nameEnd == std::string::npos || close == std::string::npos)
            return tag;
        const std::string qname = text.substr(pos + 1, nameEnd - pos - 1);
        const std::size_t colon = qname.find(':');
        tag.begin = pos;
        tag.end = close + 1;
        tag.localName = colon == std::string::npos ? qname : qname.substr(colon + 1);
        tag.selfClosing = text[close - 1] == '/';
        return tag;
    }
    return tag;
}

}  // namespace

// Goes through the start tags to the one named Body, whatever its prefix, and takes the next one:
// "<S:Body><ns1:SendMessage>" gives "SendMessage". A missing, self-closing or empty Body gives an
// empty string.
std::string RecordedRequest::operation() const
{
    StartTag tag = nextStartTag(body, 0);
    while (tag.begin != std::string::npos && tag.localName != "Body")
        tag = nextStartTag(body, tag.end);
    if (tag.begin == std::string::npos || tag.selfClosing)
        return std::string();
    // The first element inside the Body, unless the Body closes before it.
    const StartTag first = nextStartTag(body, tag.end);
    const std::size_t bodyEnd = body.find("</", tag.end);
    // Text holds no '<', so an end tag before the first start tag is the
    // Body's own: the Body is empty.
    if (first.begin == std::string::npos || (bodyEnd != std::string::npos && bodyEnd < first.begin))
        return std::string();
    return first.localName;
}

std::string RecordedRequest::elementText(const std::string& localName) const
{
    StartTag tag = nextStartTag(body, 0);
    while (tag.begin != std::string::npos && tag.localName != localName)
        tag = nextStartTag(body, tag.end);
    if (tag.begin == std::string::npos || tag.selfClosing)
        return std::string();
    // The text runs to the next end tag of whatever name, so this suits elements without children:
    // asking for "a" in "<a><b>x</b></a>" gives "<b>x". Entities such as &amp; are not decoded.
    const std::size_t to = body.find("</", tag.end);
    if (to == std::string::npos)
        return std::string();
    return body.substr(tag.end, to - tag.end);
}

// `bodyContent` goes in unescaped, so the caller must pass well-formed markup; fault() escapes its
// texts first.
CannedReply CannedReply::envelope(const std::string& bodyContent)
{
    CannedReply reply;
    reply.body = std::string("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                             "<SOAP-ENV:Envelope"
                             " xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
                             " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\""
                             " xmlns:ns1=\"" RELAYGATE_SERVICE_NAMESPACE "\""
                             " xmlns:ns3=\"" RELAYGATE_TYPES_NAMESPACE "\">"
                             "<SOAP-ENV:Body>") +
                 bodyContent + "</SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
    return reply;
}

CannedReply CannedReply::fault(const std::string& faultcode, const std::string& faultstring)
{
    CannedReply reply = envelope("<SOAP-ENV:Fault><faultcode>" + xmlEscape(faultcode) +
                                 "</faultcode><faultstring>" + xmlEscape(faultstring) +
                                 "</faultstring></SOAP-ENV:Fault>");
    // SOAP 1.1 over HTTP sends a fault with status 500.
    reply.httpStatus = 500;
    return reply;
}

// Shared by the accept thread, the connection threads and the callers; `mutex` guards what changes
// while they run. `changed` has two kinds of waiters, pauses that watch `stopped` and
// waitForRequests() that watches `requests`, so it is signalled with notify_all.
struct ScriptedPeer::State {
    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    int listenFd = -1;
    // Written before the accept thread starts and only read afterwards, which is why port() and
    // endpoint() take no lock.
    unsigned short port = 0;
    bool stopped = false;
    std::deque<CannedReply> queue;
    Handler handler;
    std::vector<RecordedRequest> requests;
    std::size_t connections = 0;
    std::set<int> openFds;          // connection sockets still owned by their threads
    std::thread acceptThread;
    // stop() can run more than once, for instance from a test and then from the destructor, while
    // a thread can be joined only once.
    std::once_flag acceptJoined;
    std::vector<std::thread> connectionThreads;

    void acceptLoop();
    void serve(int fd, std::size_t index);
    bool readRequest(int fd, std::string& buffer, RecordedRequest& request, bool& keepAlive);
    CannedReply recordAndReply(const RecordedRequest& request);
    bool pause(std::chrono::milliseconds delay);
    bool sendReply(int fd, const std::string& out, const CannedReply& reply);
    void stop();
};

void ScriptedPeer::State::acceptLoop()
{
    for (;;) {
        int listener;
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (stopped)
                break;
            // Copied so that the blocking accept runs without the lock, which stop() needs.
            listener = listenFd;
        }
        const int fd = ::accept(listener, nullptr, nullptr);
        if (fd < 0) {
            // ECONNABORTED concerns one client that left before it was accepted. Other errors end
            // the loop, among them the EINVAL that Linux gives once stop() has shut the listener
            // down.
            if (errno == EINTR || errno == ECONNABORTED)
                continue;
            break;
        }
        std::lock_guard<std::mutex> lock(mutex);
        // stop() may have run between accept and this lock. It could not have found the new
        // descriptor in openFds, so nothing would wake a thread that served it.
        if (stopped) {
            ::close(fd);
            break;
        }
        const std::size_t index = ++connections;
        openFds.insert(fd);
        connectionThreads.emplace_back(&State::serve, this, fd, index);
        changed.notify_all();
    }
    std::lock_guard<std::mutex> lock(mutex);
    // This thread closes the listener, not stop(), so accept cannot be called on a number that has
    // since gone to another socket.
    if (listenFd >= 0) {
        ::close(listenFd);
        listenFd = -1;
    }
}

// `buffer` belongs to the connection and outlives the call: bytes that arrived beyond this request
// stay in it and start the next one. False means the connection is to be dropped, because it
// closed or failed or the request is malformed or too large.
bool ScriptedPeer::State::readRequest(int fd, std::string& buffer, RecordedRequest& request, bool& keepAlive)
{
    char chunk[16384];
    std::size_t headEnd;
    while ((headEnd = buffer.find("\r\n\r\n")) == std::string::npos) {
        if (buffer.size() > kMaxHeadBytes)
            return false;
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    const std::string head = buffer.substr(0, headEnd);
    buffer.erase(0, headEnd + 4);
    request.head = head + "\r\n\r\n";

    std::size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const auto sp1 = requestLine.find(' ');
    // Without a first space the search starts at npos and finds nothing, so the check below covers
    // both cases. "POST /Relaygate HTTP/1.1" splits into method, path and version.
    const auto sp2 = requestLine.find(' ', sp1 == std::string::npos ? sp1 : sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos)
        return false;
    request.method = requestLine.substr(0, sp1);
    request.path = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string version = requestLine.substr(sp2 + 1);

    while (lineEnd != std::string::npos) {
        const std::size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const auto colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        // A header that comes twice keeps its last value; lines without a colon were skipped
        // above.
        request.headers[lowerCase(trim(line.substr(0, colon)))] = trim(line.substr(colon + 1));
    }

    // The body's length comes from Content-Length alone; without that header it is 0 and the body
    // stays empty.
    std::size_t length = 0;
    const auto contentLength = request.headers.find("content-length");
    if (contentLength != request.headers.end()) {
        try {
            length = std::stoul(contentLength->second);
        } catch (const std::exception&) {
            return false;
        }
    }
    // This also drops a negative length: stoul turns "-1" into the largest unsigned long instead
    // of throwing.
    if (length > kMaxRequestBytes)
        return false;
    // Some or all of the body may have arrived with the head, so only what is missing is read.
    while (buffer.size() < length) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        buffer.append(chunk, static_cast<std::size_t>(n));
    }
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);

    const auto action = request.headers.find("soapaction");
    if (action != request.headers.end()) {
        std::string value = action->second;
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        request.soapAction = value;
    }

    const auto connection = request.headers.find("connection");
    const std::string connectionValue = connection == request.headers.end() ? "" : lowerCase(connection->second);
    // HTTP/1.0 closes after a reply unless the client asks to keep the connection; later versions
    // keep it unless the client asks for the close.
    if (version == "HTTP/1.0")
        keepAlive = connectionValue.find("keep-alive") != std::string::npos;
    else
        keepAlive = connectionValue.find("close") == std::string::npos;
    return true;
}

CannedReply ScriptedPeer::State::recordAndReply(const RecordedRequest& request)
{
    // The queued reply is taken as the request is recorded, so that replies
    // go to requests in the order they were seen even when the next comes
    // on another connection before this one's thread goes on.
    Handler current;
    {
        std::lock_guard<std::mutex> lock(mutex);
        requests.push_back(request);
        changed.notify_all();
        if (!queue.empty()) {
            CannedReply reply = std::move(queue.front());
            queue.pop_front();
            return reply;
        }
        // The handler is called on a copy and without the lock, so it may itself use enqueue() or
        // requests() without a deadlock. Requests on different connections can be in it at the
        // same time.
        current = handler;
    }
    if (current)
        return current(request);
    CannedReply reply;
    reply.httpStatus = 500;
    return reply;
}

// Waits out `delay` but returns false as soon as the peer stops. The predicate sends the wait back
// to sleep when `changed` was signalled only for a new request or connection.
bool ScriptedPeer::State::pause(std::chrono::milliseconds delay)
{
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait_for(lock, delay, [this] { return stopped; });
    return !stopped;
}

bool ScriptedPeer::State::sendReply(int fd, const std::string& out, const CannedReply& reply)
{
    if (reply.trickle.count() > 0) {
        // Each byte costs one pause: 200 bytes with a trickle of 10 ms take at least 2 s.
        for (char byte : out)
            if (!pause(reply.trickle) || !sendAll(fd, std::string(1, byte)))
                return false;
    } else if (!sendAll(fd, out)) {
        return false;
    }
    if (reply.filler.empty())
        return true;
    // Ends only when the client closes its side or the peer stops.
    while (pause(reply.fillerPause) && sendAll(fd, reply.filler))
        continue;
    // False even when the client simply left, so that serve() closes the connection and does not
    // read another request after the filler.
    return false;
}

void ScriptedPeer::State::serve(int fd, std::size_t index)
{
    std::string buffer;
    for (;;) {
        RecordedRequest request;
        bool keepAlive = true;
        if (!readRequest(fd, buffer, request, keepAlive))
            break;
        request.connection = index;
        const CannedReply reply = recordAndReply(request);
        // The request is already recorded here, so waitForRequests() can return while the client
        // still waits for its answer.
        if (reply.delay.count() > 0 && !pause(reply.delay))
            break;
        if (reply.dropWithoutReply)
            break;

        std::string out;
        if (!reply.raw.empty()) {
            // A raw reply brings its own head, so httpStatus and body go unused; closeAfter and
            // the client's own wish to close still apply below.
            out = reply.raw;
        } else {
            const bool closing = reply.closeAfter || !keepAlive;
            out = "HTTP/1.1 " + std::to_string(reply.httpStatus) + " " + reasonPhrase(reply.httpStatus) + "\r\n";
            if (!reply.body.empty())
                out += "Content-Type: text/xml; charset=utf-8\r\n";
            out += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
            out += closing ? "Connection: close\r\n" : "Connection: keep-alive\r\n";
            out += "\r\n";
            out += reply.body;
        }
        if (!sendReply(fd, out, reply) || reply.closeAfter || !keepAlive)
            break;
    }
    // Closing under the lock keeps stop() from shutting down a reused number.
    std::lock_guard<std::mutex> lock(mutex);
    openFds.erase(fd);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
}

void ScriptedPeer::State::stop()
{
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!stopped) {
            // Set before the sockets are shut down and under the same lock, so a thread that wakes
            // sees it. shutdown wakes blocked calls but leaves each number with the thread that
            // will close it.
            stopped = true;
            if (listenFd >= 0)
                ::shutdown(listenFd, SHUT_RDWR);
            for (int fd : openFds)
                ::shutdown(fd, SHUT_RDWR);
            changed.notify_all();
        }
    }
    // After stop() returns nothing listens on the port any more.
    std::call_once(acceptJoined, [this] {
        // Joined after the lock is released, because acceptLoop() takes it on its way out.
        if (acceptThread.joinable())
            acceptThread.join();
    });
}

ScriptedPeer::ScriptedPeer() : ScriptedPeer(Handler()) {}

ScriptedPeer::ScriptedPeer(Handler handler) : m_state(std::make_shared<State>())
{
    m_state->handler = std::move(handler);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        throw std::runtime_error("scripted peer: socket failed");
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port; getsockname below reads back which one it was.
    address.sin_port = 0;
    socklen_t size = sizeof address;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 64) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
        ::close(fd);
        throw std::runtime_error(std::string("scripted peer: cannot listen: ") + std::strerror(errno));
    }
    m_state->listenFd = fd;
    m_state->port = ntohs(address.sin_port);
    // Started last, once listenFd and port are set; the failures above thus throw with no thread
    // running.
    m_state->acceptThread = std::thread(&State::acceptLoop, m_state.get());
}

ScriptedPeer::~ScriptedPeer()
{
    m_state->stop();
    // No new connection thread can appear once the accept thread has ended.
    std::vector<std::thread> threads;
    {
        std::lock_guard<std::mutex> lock(m_state->mutex);
        // Moved out under the lock but joined without it: each serve() takes the lock as it ends,
        // so joining while holding it would deadlock.
        threads.swap(m_state->connectionThreads);
    }
    for (auto& thread : threads)
        thread.join();
}

unsigned short ScriptedPeer::port() const
{
    return m_state->port;
}

std::string ScriptedPeer::endpoint() const
{
    return "http://127.0.0.1:" + std::to_string(m_state->port) + "/Relaygate";
}

// Serves only requests recorded from now on; one that found the queue empty has already gone to
// the handler or the 500 reply.
void ScriptedPeer::enqueue(CannedReply reply)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->queue.push_back(std::move(reply));
}

void ScriptedPeer::setHandler(Handler handler)
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    m_state->handler = std::move(handler);
}

std::vector<RecordedRequest> ScriptedPeer::requests() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    // Returns a copy, which the caller can examine while connection threads go on adding requests.
    return m_state->requests;
}

std::vector<std::string> ScriptedPeer::operations() const
{
    std::vector<std::string> names;
    for (const auto& request : requests())
        names.push_back(request.operation());
    return names;
}

std::size_t ScriptedPeer::connectionCount() const
{
    std::lock_guard<std::mutex> lock(m_state->mutex);
    return m_state->connections;
}

bool ScriptedPeer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const
{
    std::unique_lock<std::mutex> lock(m_state->mutex);
    // `count` is the total since the peer was created, not since this call, so the wait returns at
    // once when that many have already come.
    return m_state->changed.wait_for(lock, timeout, [this, count] { return m_state->requests.size() >= count; });
}

// Connection threads may still be finishing when this returns; the destructor is what waits for
// them.
void ScriptedPeer::stop()
{
    m_state->stop();
}

}  // namespace testing
}  // namespace relaygate
