#ifndef RELAYGATE_BENCH_RECORDING_RELAY_H
#define RELAYGATE_BENCH_RECORDING_RELAY_H

// Sits between a client and relaygated on loopback, passes every HTTP
// message on unchanged and keeps a copy of each request and its reply.  The
// benchmark learns from it the exact bytes of a SendMessage exchange, which
// its bare HTTP baseline then sends and answers.

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relaygate {
namespace bench {

struct HttpExchange {
    std::string request;
    std::string reply;
};

class RecordingRelay {
public:
    // Listens on a free port of 127.0.0.1 and relays to `targetPort`.
    // Throws std::runtime_error when it cannot listen.
    explicit RecordingRelay(unsigned short targetPort);
    ~RecordingRelay();

    RecordingRelay(const RecordingRelay&) = delete;
    RecordingRelay& operator=(const RecordingRelay&) = delete;

    unsigned short port() const { return m_port; }

    // Every exchange so far, in order.
    std::vector<HttpExchange> exchanges() const;

private:
    void run();
    void relay(int clientFd);

    unsigned short m_targetPort;
    unsigned short m_port;
    int m_listenFd;
    int m_wake[2];
    mutable std::mutex m_mutex;
    std::vector<HttpExchange> m_exchanges;
    std::thread m_thread;
};

}  // namespace bench
}  // namespace relaygate

#endif
