#include "Connection.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "Dispatcher.h"
#include "HttpServer.h"
#include "RequestScreen.h"
#include "SoapEngine.h"
#include "soapH.h"

namespace relaygate {
namespace service {

namespace {

// The service's own code for a request over MaxRequestBytes.
constexpr int kRequestTooLarge = 24;

// How long a closing connection may take to drain what the client still
// sends, so that our last answer is not lost to a reset.
constexpr auto kLinger = std::chrono::milliseconds(200);
constexpr std::size_t kLingerBytes = 1 << 20;
// Polls woken by a message that are answered before its sender.
constexpr std::size_t kWakesBeforeAnswer = 2;
// What one connection is served in one turn of the loop at most, before
// the other connections get theirs.
constexpr std::size_t kRequestsPerTurn = 8;
constexpr std::size_t kBytesPerTurn = 256 * 1024;
constexpr std::size_t kInputGrowthStep = 256 * 1024;
// A listener whose held polls this many messages in a row came from one
// other loop moves to that loop, so its wake costs no hop between threads.
constexpr unsigned kWakesBeforeMove = 8;
// How many waiters the message being served wakes; a wake from a larger
// fan-out does not move its listener, so a fan-out stays spread.
thread_local std::size_t tl_wakeBatch = std::size_t(-1);

struct WakeBatch {
    explicit WakeBatch(std::size_t size) : previous(tl_wakeBatch) { tl_wakeBatch = size; }
    ~WakeBatch() { tl_wakeBatch = previous; }
    std::size_t previous;
};

// An input buffer larger than this is given back once it is empty.
constexpr std::size_t kKeptInputCapacity = 16 * 1024;

// Heap bytes a buffer holds (the short-string buffer inside costs none).
std::size_t heapBytes(const std::string& buffer)
{
    static const std::size_t inlineCapacity = std::string().capacity();
    return buffer.capacity() > inlineCapacity ? buffer.capacity() : 0;
}

const char kBadRequest[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
const char kBadMethod[] = "HTTP/1.1 405 Method Not Allowed\r\nAllow: GET, HEAD, POST\r\nContent-Length: 0\r\n"
                          "Connection: close\r\n\r\n";

// A HEAD is answered with the head its GET would get, Content-Length
// included, and no body.
std::string plainAnswer(int status, const char* reason, const char* type, const std::string& body, bool keepAlive,
                        bool headOnly)
{
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\nContent-Type: " + type +
                         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: " +
                         (keepAlive ? "keep-alive" : "close") + "\r\n\r\n";
    if (!headOnly)
        answer += body;
    return answer;
}

}  // namespace

// A parked request's waiter.  It holds the connection weakly: a
// connection that closed while parked is simply gone when woken.  Woken
// from any thread, it is served on the thread that owns its connection,
// after what that thread is doing now.
class Connection::ParkedWaiter : public Waiter, public std::enable_shared_from_this<ParkedWaiter> {
public:
    explicit ParkedWaiter(std::weak_ptr<Connection> connection) : m_connection(std::move(connection)) {}

    void wake(WakeReason reason) override
    {
        std::shared_ptr<Connection> connection = m_connection.lock();
        if (!connection)
            return;
        // Which loop woke it, when the wake is one of a message's few: a
        // listener that one other loop keeps waking moves there.
        HttpServer::LoopThread* waker = tl_wakeBatch <= kWakesBeforeAnswer ? HttpServer::LoopThread::current() : nullptr;
        connection->onOwner([connection, self = shared_from_this(), reason, waker] {
            connection->woken(self.get(), reason, waker);
        });
    }

    // At once when the connection is this thread's, else as wake().
    void wakeHere(WakeReason reason)
    {
        std::shared_ptr<Connection> connection = m_connection.lock();
        if (connection && connection->thread().loop().inLoopThread())
            connection->woken(this, reason, &connection->thread());
        else if (connection)
            wake(reason);
    }

private:
    std::weak_ptr<Connection> m_connection;
};

void Connection::onOwner(std::function<void()> task)
{
    HttpServer::LoopThread& owner = thread();
    owner.loop().post([self = shared_from_this(), &owner, task = std::move(task)]() mutable {
        // Moved to another loop since: it runs there, after the move.
        if (&self->thread() != &owner) {
            self->onOwner(std::move(task));
            return;
        }
        task();
    });
}

Connection::Connection(HttpServer::LoopThread& thread, int fd, std::uint64_t id)
    : m_owner(&thread),
      m_server(thread.server()),
      m_fd(fd),
      m_id(id),
      m_framer(m_server.limits().maxHeadBytes, m_server.limits().maxRequestBytes),
      m_scope(m_server.dispatcher(), id)
{
    m_scope.peerFd = m_fd;
}

Connection::~Connection()
{
    if (m_fd >= 0)
        ::close(m_fd);
    m_server.charge(-static_cast<std::ptrdiff_t>(m_charged));
}

void Connection::start()
{
    // Answers are small and go out whole; Nagle would only hold them back.
    int on = 1;
    ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    m_lastActivity = Clock::now();
    if (!thread().loop().watch(m_fd, EPOLLIN, shared_from_this())) {
        close();
        return;
    }
    m_watchingInput = true;
}

void Connection::onReady(std::uint32_t events)
{
    if (m_state == State::Closed)
        return;
    if ((events & EPOLLOUT) && m_state == State::Writing) {
        onWritable();
        if (m_state == State::Closed)
            return;
    }
    if (events & (EPOLLIN | EPOLLHUP | EPOLLERR)) {
        if (m_watchingInput) {
            if (!readAvailable())
                return;
        } else if (events & (EPOLLHUP | EPOLLERR)) {
            // Reset or gone while nothing was read from it.
            close();
            return;
        }
    }
    if (m_state == State::Reading && !m_turnPosted)
        processInput();
    readMore();
}

std::size_t Connection::heldBytes() const
{
    const std::size_t unsent = m_state == State::Writing ? m_output.size() - m_written : 0;
    return unserved() + unsent;
}

void Connection::recharge()
{
    const std::size_t now = m_input.capacity() + heapBytes(m_output);
    if (now == m_charged)
        return;
    m_server.charge(static_cast<std::ptrdiff_t>(now) - static_cast<std::ptrdiff_t>(m_charged));
    m_charged = now;
}

std::size_t Connection::readRoom()
{
    const HttpServer::Limits& limits = m_server.limits();
    // A client that sends far ahead, or does not read its answers, is not
    // read further until what it sent is served and its answer is out.
    const std::size_t held = heldBytes();
    if (held >= limits.connectionShare)
        return 0;
    if (m_input.size() >= limits.connectionShare) {
        // Full with served bytes in front: they go once they are at least
        // half, or when nothing else could make room (a request that has
        // not all come yet).
        if (m_inputStart == 0 || (m_inputStart < unserved() && (m_turnPosted || m_state != State::Reading)))
            return 0;
        m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(m_inputStart));
        m_inputStart = 0;
    }
    std::size_t room = std::min(HttpServer::kReadBufferBytes, limits.connectionShare - held);
    // Beyond its floor a connection reads only while the service's buffers
    // are within their budget; otherwise TCP holds the client back.
    if (!m_server.bufferBudgetLeft()) {
        if (held >= limits.bufferFloor) {
            m_waitingForBudget = true;
            return 0;
        }
        room = std::min(room, limits.bufferFloor - held);
    }
    m_waitingForBudget = false;
    return room;
}

void Connection::retryReading()
{
    if (!m_waitingForBudget || m_state == State::Closed)
        return;
    // Without a read pending, nothing else tells that the client left.
    if (peerGone()) {
        close();
        return;
    }
    if (m_server.bufferBudgetLeft())
        readMore();
}

void Connection::readMore()
{
    if (m_state == State::Closed)
        return;
    watchFor(m_state == State::Lingering || readRoom() > 0, m_state == State::Writing);
}

void Connection::watchFor(bool input, bool output)
{
    if (input == m_watchingInput && output == m_watchingOutput)
        return;
    m_watchingInput = input;
    m_watchingOutput = output;
    thread().loop().change(m_fd, (input ? EPOLLIN : 0u) | (output ? EPOLLOUT : 0u));
}

bool Connection::readAvailable()
{
    // Read until the kernel has given what it holds: a read that did not
    // fill the buffer took all there was, so the next waits for the loop.
    char* buffer = thread().readBuffer();
    for (;;) {
        const std::size_t room = m_state == State::Lingering ? HttpServer::kReadBufferBytes : readRoom();
        if (room == 0)
            return true;
        ssize_t n = ::recv(m_fd, buffer, room, 0);
        if (n > 0) {
            if (m_state == State::Lingering) {
                m_lingered += static_cast<std::size_t>(n);
                if (m_lingered > kLingerBytes) {
                    abort();
                    return false;
                }
            } else {
                take(buffer, static_cast<std::size_t>(n));
            }
            if (static_cast<std::size_t>(n) < room)
                return true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return true;
        // The client closed or reset: a parked request goes with it.
        close();
        return false;
    }
}

void Connection::take(const char* data, std::size_t length)
{
    if (m_drainLeft > 0) {
        // The rest of a refused body: read and dropped.
        std::size_t dropped = static_cast<std::size_t>(std::min<std::uint64_t>(m_drainLeft, length));
        m_drainLeft -= dropped;
        data += dropped;
        length -= dropped;
    }
    if (m_inputStart > 0 && m_inputStart >= unserved()) {
        // The served front is the larger part: dropping it moves less than
        // it consumed.
        m_input.erase(m_input.begin(), m_input.begin() + static_cast<std::ptrdiff_t>(m_inputStart));
        m_inputStart = 0;
    }
    // Grown by at most a step at a time, so that no connection goes past
    // the budget by much more than one read.
    const std::size_t needed = m_input.size() + length;
    if (needed > m_input.capacity())
        m_input.reserve(needed + (m_server.bufferBudgetLeft() ? std::min(needed, kInputGrowthStep) : 0));
    m_input.insert(m_input.end(), data, data + length);
    recharge();
    m_lastActivity = Clock::now();
    if (!m_requestPending && unserved() > 0) {
        m_requestPending = true;
        m_requestStarted = m_lastActivity;
    }
}

void Connection::resumeReading()
{
    if (m_state != State::Reading)
        return;
    processInput();
    readMore();
}

void Connection::continueNextTurn()
{
    if (m_turnPosted || m_state == State::Closed)
        return;
    m_turnPosted = true;
    onOwner([self = shared_from_this()] {
        self->m_turnPosted = false;
        self->resumeReading();
    });
}

void Connection::processInput()
{
    std::size_t requests = 0;
    std::size_t bytes = 0;
    while (m_state == State::Reading && unserved() > 0) {
        if (requests == kRequestsPerTurn || bytes >= kBytesPerTurn) {
            continueNextTurn();
            return;
        }
        std::size_t used = m_framer.feed(inputView().substr(m_inputStart + m_framed));
        m_framed += used;
        if (m_framer.tooLarge()) {
            handleTooLarge();
            continue;
        }
        if (m_framer.failed()) {
            m_server.refused("a request that is not HTTP", m_framer.failure());
            send(kBadRequest, true);
            return;
        }
        if (!m_framer.complete()) {
            if (unserved() >= m_server.limits().connectionShare) {
                m_server.refused("a request that does not end", "");
                send(kBadRequest, true);
            }
            return;
        }
        ++requests;
        bytes += m_framed;
        handleRequest(m_framed);
    }
}

void Connection::handleRequest(std::size_t length)
{
    const RequestFramer::Head& head = m_framer.head();
    m_requestLength = length;
    if (head.method == "GET" || head.method == "HEAD") {
        handleGet(head.target, head.keepAlive, head.method == "HEAD");
        return;
    }
    if (head.method != "POST") {
        m_server.refused("a request that is neither GET, HEAD nor POST", head.method);
        send(kBadMethod, true);
        return;
    }
    std::string reason;
    if (!screenRequestBody(m_framer.body(inputView().substr(m_inputStart, length)),
                           m_server.limits().markup,
                           reason)) {
        m_server.refused("a request the XML reader must not see", reason);
        std::string answer;
        thread().engine().answerFault(reason, answer);
        send(std::move(answer), true);
        return;
    }
    m_scope.reset();
    m_scope.waiter = std::make_shared<ParkedWaiter>(weak_from_this());
    serve();
}

void Connection::serve()
{
    std::string answer;
    SoapEngine::Outcome outcome =
        thread().engine().serve(inputView().substr(m_inputStart, m_requestLength), m_scope, answer);
    if (!m_scope.parked)
        m_server.countOutcome(outcome.status, outcome.reason);
    if (m_scope.parked) {
        park();
        deliverWakes();
        return;
    }
    m_scope.waiter.reset();
    // The first polls a message wakes are answered before the sender is:
    // delivery is what the message is for, and the sender's answer costs
    // it a wake-up of its own.  The rest follow the sender's answer, so a
    // message to many listeners does not hold its sender for all of them.
    Wakes woken = std::move(m_scope.wakes);
    m_scope.wakes.clear();
    WakeBatch batch(woken.size());
    const std::size_t first = std::min(woken.size(), kWakesBeforeAnswer);
    for (std::size_t i = 0; i < first; ++i) {
        if (auto* parked = dynamic_cast<ParkedWaiter*>(woken[i].first.get()))
            parked->wakeHere(woken[i].second);
        else
            woken[i].first->wake(woken[i].second);
    }
    woken.erase(woken.begin(), woken.begin() + static_cast<std::ptrdiff_t>(first));
    send(std::move(answer), !outcome.keepAlive);
    if (!woken.empty())
        m_server.wake(std::move(woken));
}

void Connection::park()
{
    m_parked = std::static_pointer_cast<ParkedWaiter>(m_scope.waiter);
    m_scope.waiter.reset();
    m_state = State::Parked;
}

void Connection::woken(const ParkedWaiter* waiter, WakeReason reason, HttpServer::LoopThread* waker)
{
    if (m_state != State::Parked || m_parked.get() != waiter)
        return;   // an earlier park, or the connection has moved on
    m_parked.reset();
    if (m_scope.parkedPoll && reason == WakeReason::Ready && waker != nullptr && waker != &thread()) {
        m_wakesFromLoop = waker == m_wakingLoop ? m_wakesFromLoop + 1 : 1;
        m_wakingLoop = waker;
    } else {
        m_wakesFromLoop = 0;
        m_wakingLoop = nullptr;
    }
    // A client that left is told by its input while the loop watches it;
    // only a connection that stopped reading is asked.
    if (!m_watchingInput && peerGone()) {
        close();
        return;
    }
    resumeParked(reason == WakeReason::Ready ? Resume::TryAgain : Resume::AnswerEmpty);
    if (m_state == State::Reading && unserved() == 0 && !m_turnPosted && m_wakingLoop != nullptr &&
        m_wakesFromLoop >= kWakesBeforeMove) {
        // Answered and idle: nothing of it is in flight on this loop.
        moveTo(*m_wakingLoop);
        return;
    }
    // Woken while another request is served: what this client sent since
    // waits for a turn of its own.
    if (m_state == State::Reading) {
        if (unserved() > 0)
            continueNextTurn();
        readMore();
    }
}

void Connection::moveTo(HttpServer::LoopThread& to)
{
    HttpServer::LoopThread& from = thread();
    std::shared_ptr<Connection> self = shared_from_this();
    from.loop().unwatch(m_fd);
    m_watchingInput = false;
    m_watchingOutput = false;
    m_wakesFromLoop = 0;
    m_wakingLoop = nullptr;
    from.release(m_id);
    // Tasks for it that reach this loop from now on are passed on.
    m_owner.store(&to, std::memory_order_release);
    to.loop().post([self, &to] { to.adoptMoved(self); });
}

void Connection::arrived()
{
    if (m_state == State::Closed)
        return;
    if (!thread().loop().watch(m_fd, EPOLLIN, shared_from_this())) {
        close();
        return;
    }
    m_watchingInput = true;
    if (thread().stopping())
        drain();
    else
        readMore();
}

void Connection::expireParked()
{
    m_server.dispatcher().sessions().cancel(m_parked);
    m_parked.reset();
    resumeParked(Resume::TimeUp);
    if (m_state == State::Reading)
        resumeReading();
}

void Connection::resumeParked(Resume how)
{
    m_state = State::Reading;
    if (!m_scope.parkedPoll) {
        // A held send is served again from its bytes; once its time is up
        // (or the service stops) without a waiter, so that it goes through.
        if (how == Resume::TryAgain)
            m_scope.waiter = std::make_shared<ParkedWaiter>(weak_from_this());
        serve();
        return;
    }
    answerParkedPoll(how);
}

void Connection::answerParkedPoll(Resume how)
{
    // The poll was read when it came; only the registry is asked again, and
    // the answer is written without the request being parsed a second time.
    RoutedMessagePtr message;
    if (how != Resume::AnswerEmpty) {
        WaiterPtr waiter;
        if (how == Resume::TryAgain && Clock::now() < m_scope.deadline)
            waiter = std::make_shared<ParkedWaiter>(weak_from_this());
        SessionRegistry& sessions = m_server.dispatcher().sessions();
        switch (sessions.poll(m_scope.pollToken, waiter, message, m_scope.wakes)) {
        case SessionRegistry::PollResult::Parked:
            m_parked = std::static_pointer_cast<ParkedWaiter>(waiter);
            m_state = State::Parked;
            deliverWakes();
            return;
        case SessionRegistry::PollResult::UnknownToken: {
            std::string answer;
            thread().engine().answerFault("unknown or expired session token", answer);
            m_server.countOutcome(SOAP_CLI_FAULT, "unknown or expired session token");
            send(std::move(answer), true);
            deliverWakes();
            return;
        }
        case SessionRegistry::PollResult::Empty:
        case SessionRegistry::PollResult::Message:
            break;
        }
    }
    const std::string& answer = thread().engine().answerPoll(message, m_scope.soapVersion, m_scope.keepAlive);
    if (answer.empty()) {
        if (message)
            m_server.dispatcher().sessions().putBack(m_scope.pollToken, message);
        close();
        deliverWakes();
        return;
    }
    m_scope.handedOut = message;
    m_scope.handedOutToken = message ? m_scope.pollToken : std::string();
    sendFrom(answer, !m_scope.keepAlive);
    deliverWakes();
}

void Connection::deliverWakes()
{
    if (m_scope.wakes.empty())
        return;
    WakeBatch batch(m_scope.wakes.size());
    m_server.wake(std::move(m_scope.wakes));
    m_scope.wakes.clear();
}

void Connection::handleGet(const std::string& target, bool keepAlive, bool headOnly)
{
    std::string path = target.substr(0, target.find('?'));
    if (path == "/status")
        send(plainAnswer(200, "OK", "application/json", m_server.statusJson(), keepAlive, headOnly), !keepAlive);
    else if (path == "/metrics")
        send(plainAnswer(200, "OK", "text/plain; version=0.0.4", m_server.metricsText(), keepAlive, headOnly),
             !keepAlive);
    else if (path == "/healthz")
        send(plainAnswer(200, "OK", "text/plain", "ok\n", keepAlive, headOnly), !keepAlive);
    else
        send(plainAnswer(404, "Not Found", "text/plain", "not found\n", keepAlive, headOnly), !keepAlive);
}

void Connection::handleTooLarge()
{
    const RequestFramer::Head& head = m_framer.head();
    const HttpServer::Limits& limits = m_server.limits();
    m_server.refused("a request larger than MaxRequestBytes", "");
    const std::string_view request = inputView().substr(m_inputStart);
    std::size_t headLength = request.find("\r\n\r\n");
    headLength = headLength == std::string::npos ? request.size() : headLength + 4;
    const std::uint64_t bodyHere = request.size() - headLength;
    // A body of announced length that is not absurd is read and dropped,
    // so the client, which sends it all before it reads, gets the answer
    // and keeps its connection.
    const bool drain = head.contentLength && !head.chunked && *head.contentLength - std::min<std::uint64_t>(
                                                                  *head.contentLength, bodyHere) <=
                                                                  limits.drainBytes;
    const bool keepAlive = drain && head.keepAlive;
    std::string answer;
    thread().engine().answerTooLarge(head.soapAction, kRequestTooLarge, keepAlive, answer);
    if (drain) {
        const std::uint64_t inHand = std::min<std::uint64_t>(*head.contentLength, bodyHere);
        m_drainLeft = *head.contentLength - inHand;
        m_requestLength = headLength + static_cast<std::size_t>(inHand);
    } else {
        m_requestLength = request.size();
    }
    send(std::move(answer), !keepAlive);
}

void Connection::send(std::string bytes, bool closeAfter)
{
    m_output = std::move(bytes);
    m_written = 0;
    m_closeAfterWrite = closeAfter;
    m_writeStarted = Clock::now();
    switch (flush()) {
    case Flush::Done:
        answered();
        break;
    case Flush::Blocked:
        m_state = State::Writing;
        recharge();
        readMore();
        break;
    case Flush::Failed:
        break;
    }
}

void Connection::sendFrom(std::string_view bytes, bool closeAfter)
{
    // Written from where it lies; only what the socket does not take now
    // is copied, to be written later.
    std::size_t written = 0;
    while (written < bytes.size()) {
        ssize_t n = ::send(m_fd, bytes.data() + written, bytes.size() - written, MSG_NOSIGNAL);
        if (n > 0) {
            written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            break;
        close();
        return;
    }
    send(std::string(bytes.substr(written)), closeAfter);
}

Connection::Flush Connection::flush()
{
    while (m_written < m_output.size()) {
        ssize_t n = ::send(m_fd, m_output.data() + m_written, m_output.size() - m_written,
                           MSG_NOSIGNAL);
        if (n > 0) {
            m_written += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return Flush::Blocked;
        close();
        return Flush::Failed;
    }
    return Flush::Done;
}

void Connection::onWritable()
{
    switch (flush()) {
    case Flush::Done:
        m_state = State::Reading;
        answered();
        resumeReading();
        break;
    case Flush::Blocked:
    case Flush::Failed:
        break;
    }
}

void Connection::answered()
{
    // The answer is out: a message in it has been handed over.
    m_scope.handedOut.reset();
    m_scope.handedOutToken.clear();
    if (m_output.capacity() > HttpServer::kReadBufferBytes)
        std::string().swap(m_output);
    else
        m_output.clear();
    m_inputStart = std::min(m_inputStart + m_requestLength, m_input.size());
    if (m_inputStart == m_input.size()) {
        m_inputStart = 0;
        if (m_input.capacity() > kKeptInputCapacity)
            std::vector<char>().swap(m_input);
        else
            m_input.clear();
    }
    recharge();
    m_requestLength = 0;
    m_framed = 0;
    m_framer.reset();
    m_lastActivity = Clock::now();
    m_requestPending = unserved() > 0;
    m_requestStarted = m_lastActivity;
    if (m_closeAfterWrite) {
        lingeringClose();
        return;
    }
    m_state = State::Reading;
}

void Connection::lingeringClose()
{
    ::shutdown(m_fd, SHUT_WR);
    m_state = State::Lingering;
    m_lingerUntil = Clock::now() + kLinger;
    m_lingered = 0;
    readMore();
}

void Connection::abort()
{
    // A client still sending a refused request is reset rather than left
    // to wait for its send time limit.
    linger reset{1, 0};
    ::setsockopt(m_fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    close();
}

bool Connection::peerGone()
{
    pollfd fd{m_fd, POLLRDHUP, 0};
    if (::poll(&fd, 1, 0) < 0)
        return false;
    return (fd.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void Connection::checkDeadlines(Clock::time_point now)
{
    const HttpServer::Limits& limits = m_server.limits();
    switch (m_state) {
    case State::Parked:
        if (m_scope.deadlineSet && now >= m_scope.deadline)
            expireParked();
        break;
    case State::Reading:
        if (m_requestPending && now - m_requestStarted > limits.requestTimeout) {
            m_server.refused("a request that was not complete in time", "");
            abort();
        } else if (!m_requestPending && now - m_lastActivity > limits.idleTimeout) {
            close();
        }
        break;
    case State::Writing:
        if (now - m_writeStarted > limits.writeTimeout)
            close();
        break;
    case State::Lingering:
        if (now >= m_lingerUntil) {
            if (m_lingered > 0)
                abort();
            else
                close();
        }
        break;
    case State::Closed:
        break;
    }
}

void Connection::drain()
{
    if (m_state == State::Parked) {
        // The registry has woken every parked request already; this covers
        // one whose wake is still on its way.
        m_server.dispatcher().sessions().cancel(m_parked);
        m_parked.reset();
        resumeParked(Resume::AnswerEmpty);
    }
    if (m_state == State::Reading && !m_requestPending)
        close();
    else if (m_state == State::Reading)
        m_closeAfterWrite = true;
}

void Connection::close()
{
    if (m_state == State::Closed)
        return;
    if (m_parked) {
        m_server.dispatcher().sessions().cancel(m_parked);
        m_parked.reset();
    }
    if (m_scope.handedOut) {
        // The answer with this message never got out whole.
        m_server.dispatcher().sessions().putBack(m_scope.handedOutToken, std::move(m_scope.handedOut));
        m_scope.handedOut.reset();
    }
    m_state = State::Closed;
    thread().loop().unwatch(m_fd);
    ::close(m_fd);
    m_fd = -1;
    std::vector<char>().swap(m_input);
    std::string().swap(m_output);
    m_inputStart = 0;
    recharge();
    // Last: the thread's table may hold the last reference.
    thread().connectionClosed(m_id);
}

}  // namespace service
}  // namespace relaygate
