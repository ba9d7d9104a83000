/*
 * Runs nats-server processes as one routed cluster and reads their state over HTTP. The
 * constructor fixes each node's name and ports, start() turns them into a command line and waits
 * for the routes, and the handle in `process` then marks the node as running until it is dropped.
 * Interest and connection queries are fresh requests to the monitoring port, and the wait methods
 * repeat them until the count fits or time runs out. A node keeps its ports and log path over
 * restarts, so the others and their clients find it again.
 */
#include "NatsCluster.h"

#include <csignal>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "HttpGet.h"
#include "ProcessStop.h"
#include "TestEnvironment.h"

namespace relaygate {
namespace testing {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr auto kStopTimeout = std::chrono::seconds(10);
constexpr auto kPollInterval = std::chrono::milliseconds(50);   // each poll is a new connection

// How many entries of the monitoring document's `list` (routes or client
// connections, asked for with subs=1) carry interest in exactly `subject`.
std::size_t interestListed(const nlohmann::json& document, const char* list, const std::string& subject)
{
    std::size_t count = 0;
    // monitor() gives null for a failed request and a discarded value for a bad body; both end
    // here as a count of 0.
    if (!document.is_object() || !document.contains(list) || !document[list].is_array())
        return count;
    for (const auto& entry : document[list]) {
        if (!entry.contains("subscriptions_list"))
            continue;
        for (const auto& carried : entry["subscriptions_list"]) {
            // Compares the text only: a wildcard subscription that would match the subject is not
            // counted. An entry that lists the subject twice adds two.
            if (carried == subject)
                ++count;
        }
    }
    return count;
}

}  // namespace

std::string NatsCluster::serverPath()
{
    return NATS_SERVER_PATH;
}

NatsCluster::NatsCluster(std::string directory, std::size_t nodes, bool startNow, bool advertise)
    : m_directory(std::move(directory)), m_advertise(advertise)
{
    // All ports are chosen before any node starts, because each command line names the route ports
    // of the others, started or not.
    m_nodes.resize(nodes);
    for (std::size_t i = 0; i < nodes; ++i) {
        m_nodes[i].name = "node" + std::to_string(i);
        m_nodes[i].clientPort = TestEnvironment::freePort();
        m_nodes[i].routePort = TestEnvironment::freePort();
        m_nodes[i].monitorPort = TestEnvironment::freePort();
    }
    if (startNow)
        startAll();
}

NatsCluster::~NatsCluster()
{
    for (Node& node : m_nodes) {
        if (node.process)
            node.process->signalAndWait(SIGTERM, kStopTimeout);   // killed when it does not end in time
        node.process.reset();
    }
}

std::string NatsCluster::url(std::size_t node) const
{
    return "nats://127.0.0.1:" + std::to_string(m_nodes[node].clientPort);
}

std::string NatsCluster::serverList(std::size_t first) const
{
    std::string list = url(first);
    // With three nodes and `first` 1 the order is 1, 0, 2.
    for (std::size_t i = 0; i < m_nodes.size(); ++i) {
        if (i != first)
            list += "," + url(i);
    }
    return list;
}

void NatsCluster::addArguments(const std::vector<std::string>& arguments)
{
    m_extraArguments.insert(m_extraArguments.end(), arguments.begin(), arguments.end());
}

void NatsCluster::startAll()
{
    for (std::size_t i = 0; i < m_nodes.size(); ++i) {
        if (!running(i))
            start(i);
    }
}

void NatsCluster::start(std::size_t index)
{
    Node& node = m_nodes[index];
    // Replacing the handle of a live node would put a second server on the same ports.
    if (node.process)
        throw std::logic_error(node.name + " runs already");
    std::string routes;
    for (std::size_t i = 0; i < m_nodes.size(); ++i) {
        if (i == index)
            continue;
        routes += (routes.empty() ? "" : ",") + std::string("nats://127.0.0.1:") + std::to_string(m_nodes[i].routePort);
    }
    std::vector<std::string> argv = {serverPath(), "-a", "127.0.0.1", "-p", std::to_string(node.clientPort),
                                     "-m", std::to_string(node.monitorPort), "-n", node.name,
                                     "--cluster_name", "relaygate-test", "--cluster",
                                     "nats://127.0.0.1:" + std::to_string(node.routePort)};
    if (!m_advertise)
        argv.push_back("--no_advertise=true");
    // Read at every start, so changed arguments reach a node only when it is started again.
    argv.insert(argv.end(), m_extraArguments.begin(), m_extraArguments.end());
    // Empty only for a cluster of one node, which then runs without the option.
    if (!routes.empty()) {
        argv.push_back("--routes");
        argv.push_back(routes);
    }
    ChildProcess::Options options;
    options.outputFile = m_directory + "/" + node.name + ".log";
    node.process.reset(new ChildProcess(argv, options));

    // Only nodes already started can be waited for. When three start in order, they wait for 0, 1
    // and 2 routes, and the last wait completes the mesh.
    std::size_t peers = 0;
    for (std::size_t i = 0; i < m_nodes.size(); ++i) {
        if (i != index && running(i))
            ++peers;
    }
    const auto deadline = Clock::now() + kStartTimeout;
    for (;;) {
        if (!node.process->running()) {
            // Dropping the handle makes running() false again, so the node can be started anew
            // after this failure.
            node.process.reset();
            throw std::runtime_error(node.name + " ended during start-up: " + logOf(index));
        }
        nlohmann::json routez = monitor(index, "/routez");
        // The default of -1 keeps a reply without the field from passing, even when no peers run
        // and 0 routes would do. More routes than peers are accepted.
        if (routez.is_object() && routez.value("num_routes", -1) >= static_cast<long>(peers))
            break;
        if (Clock::now() > deadline)
            throw std::runtime_error(node.name + " did not get its routes in time: " + logOf(index));
        std::this_thread::sleep_for(kPollInterval);
    }
}

void NatsCluster::pause(std::size_t index)
{
    // Waits for the stop to take effect or throws; a node that is not running is left alone
    // without an error. The handle stays, so running() remains true for a paused node.
    if (m_nodes[index].process && !stopProcess(m_nodes[index].process->pid()))
        throw std::runtime_error(m_nodes[index].name + " did not stop");
}

void NatsCluster::resume(std::size_t index)
{
    // The leading :: is needed, as the member kill() hides the system call here.
    if (m_nodes[index].process)
        ::kill(m_nodes[index].process->pid(), SIGCONT);
}

void NatsCluster::kill(std::size_t index)
{
    Node& node = m_nodes[index];
    if (node.process) {
        node.process->kill9();
        // Without the handle start() accepts the node again, on the same ports.
        node.process.reset();
    }
}

nlohmann::json NatsCluster::monitor(std::size_t index, const std::string& path) const
{
    std::string body;
    std::string error;
    if (!httpGet(m_nodes[index].monitorPort, path, body, error))
        return nullptr;
    // The last argument turns exceptions off: a body that is no JSON becomes a discarded value,
    // for which is_object() is false.
    return nlohmann::json::parse(body, nullptr, false);
}

std::size_t NatsCluster::interestIn(std::size_t index, const std::string& subject) const
{
    // Routes stand for interest held at other nodes, connections for clients of this one. The two
    // come from separate requests, so the sum is not a picture of one instant.
    return interestListed(monitor(index, "/routez?subs=1"), "routes", subject) +
           interestListed(monitor(index, "/connz?subs=1&limit=1024"), "connections", subject);
}

std::size_t NatsCluster::clientInterestIn(std::size_t index, const std::string& subject) const
{
    return interestListed(monitor(index, "/connz?subs=1&limit=1024"), "connections", subject);
}

bool NatsCluster::waitForClientInterest(std::size_t node, const std::string& subject, std::size_t count,
                                        std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    // Tests for equality, so it can wait for interest to vanish as well as to appear, and a count
    // above the wanted one keeps it waiting.
    while (clientInterestIn(node, subject) != count) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

bool NatsCluster::waitForInterest(std::size_t node, const std::string& subject, std::size_t count,
                                  std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    while (interestIn(node, subject) != count) {
        // The deadline is looked at only after a failed check, so even a timeout of zero gets one
        // real query.
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

long NatsCluster::connections(std::size_t node) const
{
    nlohmann::json connz = monitor(node, "/connz");
    // A failure gives -1 and not 0, so waitForConnections() for 0 is not satisfied by a node that
    // does not answer.
    return connz.is_object() ? connz.value("num_connections", -1L) : -1L;
}

bool NatsCluster::waitForConnections(std::size_t node, long count, std::chrono::milliseconds timeout) const
{
    const auto deadline = Clock::now() + timeout;
    while (connections(node) != count) {
        if (Clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(kPollInterval);
    }
    return true;
}

std::string NatsCluster::logOf(std::size_t node) const
{
    // The same path that start() gives the process for its output. A file that cannot be opened
    // yields an empty string, so error messages can always append this.
    std::ifstream file(m_directory + "/" + m_nodes[node].name + ".log");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

}  // namespace testing
}  // namespace relaygate
