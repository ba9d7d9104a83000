#ifndef RELAYGATED_CONNECTION_H
#define RELAYGATED_CONNECTION_H

#include <atomic>
#include <chrono>
#include <functional>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "EventLoop.h"
#include "HttpServer.h"
#include "RequestFramer.h"
#include "RequestScope.h"
#include "Waiter.h"

namespace relaygate {
namespace service {

// One client connection on one of the service's event loops.  It reads
// requests into memory, frames them, has them served, writes each answer
// and reads the next.  A request that must wait (a held poll, a held send)
// is parked without a thread: its bytes stay in the input until a waiter is
// woken or its time is up, and then it is served again.  All of it runs on
// the thread of the loop that owns it; a wake from elsewhere is posted
// there.
class Connection : public IoHandler, public std::enable_shared_from_this<Connection> {
public:
    using Clock = std::chrono::steady_clock;

    // Takes over `fd`, a connected non-blocking socket.
    Connection(HttpServer::LoopThread& thread, int fd, std::uint64_t id);
    ~Connection();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::uint64_t id() const { return m_id; }

    void start();
    void onReady(std::uint32_t events) override;

    // Ends the connection at once; a parked request is forgotten.
    void close();

    // Called by the server's sweep: enforces the idle, request, write and
    // hold limits.
    void checkDeadlines(Clock::time_point now);

    // The service stops: answers a parked request, then closes once
    // nothing is left to write.
    void drain();

    bool closed() const { return m_state == State::Closed; }

    // Reads again once the service's buffers have room (called by the
    // server's sweep for connections that stopped reading for it).
    void retryReading();

    // On the loop it moved to: watches its socket there.
    void arrived();

private:
    enum class State { Reading, Parked, Writing, Lingering, Closed };
    enum class Flush { Done, Blocked, Failed };
    class ParkedWaiter;

    // Keeps the loop watching for input while more may be read: it brings
    // the next request, or tells of a client that left while its request
    // was parked.
    void readMore();
    void watchFor(bool input, bool output);
    // Reads what the kernel has; false when the connection closed.
    bool readAvailable();
    void take(const char* data, std::size_t length);
    // How much input one read may take now (0: none), within the
    // connection's share and the service's budget.  May compact the input
    // to make room.
    std::size_t readRoom();
    std::size_t unserved() const { return m_input.size() - m_inputStart; }
    std::string_view inputView() const { return std::string_view(m_input.data(), m_input.size()); }
    std::size_t heldBytes() const;
    // Brings the service's account of this connection's buffers up to date.
    void recharge();
    // Serves what is in the input, then reads on, until a request parks,
    // an answer waits for the socket, or the kernel has nothing more.
    void resumeReading();
    // Serves at most one turn's worth of requests; the rest waits for a
    // later turn of the loop, so that others are served in between.
    void processInput();
    void continueNextTurn();
    void handleRequest(std::size_t length);
    void handleTooLarge();
    void handleGet(const std::string& target, bool keepAlive, bool headOnly);
    void serve();
    void park();
    void woken(const ParkedWaiter* waiter, WakeReason reason, HttpServer::LoopThread* waker);
    HttpServer::LoopThread& thread() const { return *m_owner.load(std::memory_order_acquire); }
    // Runs `task` on the loop that owns the connection when it runs, after
    // what that loop is doing now.
    void onOwner(std::function<void()> task);
    void moveTo(HttpServer::LoopThread& to);
    void expireParked();
    enum class Resume {
        TryAgain,      // woken: a message, or room, may be there now
        TimeUp,        // the hold is over: answer with what there is
        AnswerEmpty    // the session ended or the service stops
    };
    void resumeParked(Resume how);
    void answerParkedPoll(Resume how);
    void deliverWakes();
    void send(std::string bytes, bool closeAfter);
    // As send(), for bytes that stay where they are only until it returns.
    void sendFrom(std::string_view bytes, bool closeAfter);
    Flush flush();
    void onWritable();
    void answered();
    void lingeringClose();
    void abort();
    bool peerGone();

    // Changed only by the owning loop, when the connection moves; read by
    // any thread that wakes it.
    std::atomic<HttpServer::LoopThread*> m_owner;
    HttpServer& m_server;
    int m_fd;
    const std::uint64_t m_id;
    State m_state = State::Reading;
    bool m_watchingInput = false;
    bool m_watchingOutput = false;

    // Received bytes; those before m_inputStart are served.  The served
    // front is dropped only once it is at least as large as what follows,
    // so no request costs a move of the ones after it.
    std::vector<char> m_input;
    std::size_t m_inputStart = 0;   // where the current request begins
    std::size_t m_framed = 0;       // bytes of the current request the framer consumed
    bool m_turnPosted = false;      // the rest of the input is served on a later turn
    bool m_waitingForBudget = false;
    std::size_t m_charged = 0;      // bytes of buffers counted in the service's budget
    RequestFramer m_framer;
    std::uint64_t m_drainLeft = 0;  // body bytes of a refused request still to discard

    std::string m_output;           // the answer being written
    std::size_t m_written = 0;
    bool m_closeAfterWrite = false;

    RequestScope m_scope;           // of the request being served or parked
    std::size_t m_requestLength = 0;
    std::shared_ptr<ParkedWaiter> m_parked;

    // The other loop that woke its last held polls, and how many in a row.
    HttpServer::LoopThread* m_wakingLoop = nullptr;
    unsigned m_wakesFromLoop = 0;

    Clock::time_point m_lastActivity;
    Clock::time_point m_requestStarted;
    bool m_requestPending = false;  // bytes of an unserved request are in
    Clock::time_point m_writeStarted;
    Clock::time_point m_lingerUntil;
    std::size_t m_lingered = 0;
};

}  // namespace service
}  // namespace relaygate

#endif
