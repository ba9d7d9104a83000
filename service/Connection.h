#ifndef RELAYGATED_CONNECTION_H
#define RELAYGATED_CONNECTION_H

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/ip/tcp.hpp>

#include "RequestFramer.h"
#include "RequestScope.h"
#include "Waiter.h"

namespace relaygate {
namespace service {

class HttpServer;

// One client connection on the service's event loop.  It reads requests
// into memory, frames them, has them served, writes each answer and reads
// the next.  A request that must wait (a held poll, a held send) is parked
// without a thread: its bytes stay in the input until a waiter is woken or
// its time is up, and then it is served again.  All of it runs on the loop's
// one thread.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    using Clock = std::chrono::steady_clock;

    Connection(HttpServer& server, boost::asio::ip::tcp::socket socket, std::uint64_t id);
    ~Connection();

    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    std::uint64_t id() const { return m_id; }

    void start();

    // Ends the connection at once; a parked request is forgotten.
    void close();

    // Called by the server's sweep: enforces the idle, request, write and
    // hold limits.
    void checkDeadlines(Clock::time_point now);

    // The service stops: answers a parked request, then closes once
    // nothing is left to write.
    void drain();

    bool closed() const { return m_state == State::Closed; }

private:
    enum class State { Reading, Parked, Writing, Lingering, Closed };
    enum class Flush { Done, Blocked, Failed };
    class ParkedWaiter;

    // Keeps one read pending: it brings the next request, or tells of a
    // client that left while its request was parked.
    void readMore();
    void onRead(const boost::system::error_code& error, std::size_t length);
    void take(const char* data, std::size_t length);
    // Reads on without waiting while the kernel has more; false when the
    // connection closed.
    bool drainSocket();
    // Serves what is in the input, then reads on, until a request parks,
    // an answer waits for the socket, or the kernel has nothing more.
    void resumeReading();
    void processInput();
    void handleRequest(std::size_t length);
    void handleTooLarge();
    void handleGet(const std::string& target, bool keepAlive);
    void serve();
    void park();
    void woken(const ParkedWaiter* waiter, WakeReason reason);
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
    Flush flush();
    void waitWritable();
    void onWritable(const boost::system::error_code& error);
    void answered();
    void lingeringClose();
    void abort();
    bool peerGone();

    HttpServer& m_server;
    boost::asio::ip::tcp::socket m_socket;
    const std::uint64_t m_id;
    State m_state = State::Reading;
    bool m_readPending = false;
    bool m_writeWaitPending = false;
    std::array<char, 4096> m_chunk;   // what the pending read fills: one request of the usual size

    std::string m_input;            // received, not yet served
    std::size_t m_framed = 0;       // bytes of m_input the framer consumed for the current request
    RequestFramer m_framer;
    std::uint64_t m_drainLeft = 0;  // body bytes of a refused request still to discard

    std::string m_output;           // the answer being written
    std::size_t m_written = 0;
    bool m_closeAfterWrite = false;

    RequestScope m_scope;           // of the request being served or parked
    std::size_t m_requestLength = 0;
    std::shared_ptr<ParkedWaiter> m_parked;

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
