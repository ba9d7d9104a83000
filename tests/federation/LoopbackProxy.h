#ifndef RELAYGATE_TESTS_FEDERATION_LOOPBACK_PROXY_H
#define RELAYGATE_TESTS_FEDERATION_LOOPBACK_PROXY_H

// A TCP relay on loopback between a client and a server, that a test can
// cut (every relayed connection closed, new ones refused) and restore on
// the same port: an outage of the network between a site and its node
// while both stay up.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace relaygate {
namespace testing {

class LoopbackProxy {
public:
    explicit LoopbackProxy(unsigned short targetPort);   // listens at once
    ~LoopbackProxy();

    LoopbackProxy(const LoopbackProxy&) = delete;
    LoopbackProxy& operator=(const LoopbackProxy&) = delete;

    unsigned short port() const { return m_port; }
    void cut();       // returns once every relayed connection is closed
    void restore();   // listens again on the same port
    // Writes the bytes to every relayed client as if its server sent them,
    // between two reads of the server's stream.
    void sendToClients(const std::string& bytes);

private:
    void run();
    int listenOn(unsigned short port);
    void command(char what);

    const unsigned short m_target;
    // Not a port the kernel may hand out as the source port of a connection
    // while the proxy is cut: restore() must get it back.
    const unsigned short m_port;
    int m_wake[2] = {-1, -1};
    std::mutex m_mutex;
    int m_listener = -1;          // handed to the relay thread under m_mutex
    bool m_cut = false;
    std::string m_toClients;      // handed to the relay thread under m_mutex
    std::atomic<int> m_acknowledged{0};
    std::thread m_thread;
};

}  // namespace testing
}  // namespace relaygate

#endif
