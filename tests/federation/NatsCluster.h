#ifndef RELAYGATE_TESTS_FEDERATION_NATS_CLUSTER_H
#define RELAYGATE_TESTS_FEDERATION_NATS_CLUSTER_H

// A NATS cluster of real nats-server processes on loopback, each with its
// own client, route and monitoring port, every node routed to every other.
// Nodes can be killed and started again on the same ports; all are stopped
// when the cluster goes.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "ChildProcess.h"

namespace relaygate {
namespace testing {

class NatsCluster {
public:
    // Picks the ports; starts every node when `startNow` (and waits until
    // the routes are up), else leaves that to start().
    // With `advertise` false the nodes do not tell clients of one another,
    // so a client reaches only the servers it was given.
    NatsCluster(std::string directory, std::size_t nodes, bool startNow = true, bool advertise = true);
    ~NatsCluster();

    NatsCluster(const NatsCluster&) = delete;
    NatsCluster& operator=(const NatsCluster&) = delete;

    static std::string serverPath();

    // Arguments every node starts with from now on (TLS settings, say).
    void addArguments(const std::vector<std::string>& arguments);
    // Replaces them: a node started next runs with these alone.
    void setArguments(const std::vector<std::string>& arguments) { m_extraArguments = arguments; }

    std::size_t size() const { return m_nodes.size(); }
    unsigned short clientPort(std::size_t node) const { return m_nodes[node].clientPort; }
    std::string url(std::size_t node) const;
    // Every node's URL, `first` first, then the others in order.
    std::string serverList(std::size_t first) const;

    // Starts the node and waits until its monitoring answers and it has a
    // route to every other running node.  Throws on failure.
    void start(std::size_t node);
    void startAll();
    void kill(std::size_t node);   // SIGKILL, as a crashed machine
    // SIGSTOP and SIGCONT: a node that hangs, its sockets open.
    void pause(std::size_t node);
    void resume(std::size_t node);
    bool running(std::size_t node) const { return m_nodes[node].process != nullptr; }

    // GET of the node's monitoring endpoint as JSON; null when it fails.
    nlohmann::json monitor(std::size_t node, const std::string& path) const;
    // How many routes and client connections of the node carry interest
    // in exactly this subject.
    std::size_t interestIn(std::size_t node, const std::string& subject) const;
    // Waits until interestIn() is exactly `count`.
    bool waitForInterest(std::size_t node, const std::string& subject, std::size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // How many client connections of the node (routes left out) are
    // subscribed to exactly this subject, and a wait until it is `count`.
    std::size_t clientInterestIn(std::size_t node, const std::string& subject) const;
    bool waitForClientInterest(std::size_t node, const std::string& subject, std::size_t count,
                               std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    // Client connections of the node now.
    long connections(std::size_t node) const;
    // Waits until connections() is exactly `count`.
    bool waitForConnections(std::size_t node, long count,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

    std::string logOf(std::size_t node) const;

private:
    struct Node {
        std::string name;
        unsigned short clientPort = 0;
        unsigned short routePort = 0;
        unsigned short monitorPort = 0;
        std::unique_ptr<ChildProcess> process;
    };
    std::string m_directory;
    bool m_advertise;
    std::vector<std::string> m_extraArguments;
    std::vector<Node> m_nodes;
};

}  // namespace testing
}  // namespace relaygate

#endif
