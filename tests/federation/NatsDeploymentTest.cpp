// How the README tells operators to deploy nats-server: its sample
// configurations are valid for the nats-server the tests run, and a site
// behind a leaf node reaches a site on the hub.

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "FederationFixture.h"
#include "HttpGet.h"
#include "TestCertificates.h"
#include "TestEnvironment.h"

namespace relaygate {
namespace testing {
namespace {

using Strings = std::vector<std::string>;
using Clock = std::chrono::steady_clock;
constexpr auto kWait = std::chrono::seconds(20);
constexpr auto kPoll = std::chrono::milliseconds(50);

// The text of every ```conf block of a Markdown file.
Strings confBlocks(const std::string& path)
{
    std::ifstream file(path);
    Strings blocks;
    std::string line;
    bool inside = false;
    while (std::getline(file, line)) {
        if (!inside && line == "```conf") {
            inside = true;
            blocks.emplace_back();
        } else if (inside && line == "```") {
            inside = false;
        } else if (inside) {
            blocks.back() += line + "\n";
        }
    }
    return blocks;
}

std::string replacedAll(std::string text, const std::string& from, const std::string& to)
{
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

TEST(NatsDeploymentTest, TheReadmesServerConfigurationsAreValid)
{
    TestEnvironment env;
    const std::string tls = env.root() + "/tls";
    std::filesystem::create_directories(tls);
    TestCertificates certificates(tls);
    // The edge's certificate is any client certificate of the CA.
    std::filesystem::copy_file(certificates.path("client.pem"), tls + "/edge-leaf.pem");
    std::filesystem::copy_file(certificates.path("client.key"), tls + "/edge-leaf.key");

    const Strings blocks = confBlocks(README_PATH);
    const Strings samples = {"nats-server.conf on nats1.plant.example", "nats-server.conf on an edge machine"};
    for (const std::string& sample : samples) {
        SCOPED_TRACE(sample);
        std::size_t found = 0;
        for (const std::string& block : blocks) {
            if (block.find(sample) == std::string::npos)
                continue;
            ++found;
            const std::string path = env.root() + "/sample.conf";
            std::ofstream(path, std::ios::trunc) << replacedAll(block, "/etc/nats/tls/", tls + "/");
            ChildProcess::Options options;
            ChildProcess check({NatsCluster::serverPath(), "-t", "-c", path}, options);
            EXPECT_EQ(0, check.finish(kWait)) << check.output() << check.errorOutput() << block;
        }
        EXPECT_EQ(1u, found) << "README.md has one ```conf block headed \"# " << sample << "\"";
    }
}

// A nats-server started from a configuration file, with its monitoring.
class ConfiguredServer {
public:
    ConfiguredServer(const std::string& directory, const std::string& name, const std::string& configuration)
        : m_monitorPort(TestEnvironment::freePort())
    {
        const std::string path = directory + "/" + name + ".conf";
        std::ofstream(path) << "server_name: " << name << "\nhttp: 127.0.0.1:" << m_monitorPort << "\n"
                            << configuration;
        ChildProcess::Options options;
        options.outputFile = directory + "/" + name + ".log";
        m_process = std::make_unique<ChildProcess>(Strings{NatsCluster::serverPath(), "-c", path}, options);
    }

    nlohmann::json monitor(const std::string& path) const
    {
        std::string body;
        std::string error;
        if (!httpGet(m_monitorPort, path, body, error))
            return nullptr;
        return nlohmann::json::parse(body, nullptr, false);
    }

    // Waits until the monitoring document at `path` satisfies `accept`.
    bool waitFor(const std::string& path, const std::function<bool(const nlohmann::json&)>& accept) const
    {
        const auto deadline = Clock::now() + kWait;
        for (;;) {
            const nlohmann::json document = monitor(path);
            if (document.is_object() && accept(document))
                return true;
            if (Clock::now() > deadline || !m_process->running())
                return false;
            std::this_thread::sleep_for(kPoll);
        }
    }

private:
    unsigned short m_monitorPort;
    std::unique_ptr<ChildProcess> m_process;
};

// Whether one of the hub's leaf connections carries interest in `subject`.
bool leafCarries(const nlohmann::json& leafz, const std::string& subject)
{
    if (!leafz.contains("leafs") || !leafz["leafs"].is_array())
        return false;
    for (const auto& leaf : leafz["leafs"]) {
        if (!leaf.contains("subscriptions_list"))
            continue;
        for (const auto& carried : leaf["subscriptions_list"]) {
            if (carried == subject)
                return true;
        }
    }
    return false;
}

TEST_F(FederationTest, ASiteBehindALeafNodeAndASiteOnTheHubReachEachOther)
{
    const unsigned short hubPort = TestEnvironment::freePort();
    const unsigned short leafListenPort = TestEnvironment::freePort();
    const unsigned short edgePort = TestEnvironment::freePort();
    std::ostringstream hubConfiguration;
    hubConfiguration << "listen: 127.0.0.1:" << hubPort << "\nleafnodes {\n  listen: 127.0.0.1:" << leafListenPort
                     << "\n}\n";
    ConfiguredServer hub(m_env.root(), "hub", hubConfiguration.str());
    std::ostringstream edgeConfiguration;
    edgeConfiguration << "listen: 127.0.0.1:" << edgePort << "\nleafnodes {\n  remotes = [\n    { url: \"nats-leaf://127.0.0.1:"
                      << leafListenPort << "\" }\n  ]\n}\n";
    ConfiguredServer edge(m_env.root(), "edge", edgeConfiguration.str());
    ASSERT_TRUE(hub.waitFor("/leafz", [](const nlohmann::json& leafz) { return leafz.value("leafnodes", 0) == 1; }))
        << "the edge's leaf connection did not come up";

    FederationSite& central = makeSite("central", {{"FederationServers", "nats://127.0.0.1:" + std::to_string(hubPort)}});
    FederationSite& remote = makeSite("remote", {{"FederationServers", "nats://127.0.0.1:" + std::to_string(edgePort)}});
    central.start();
    remote.start();
    ASSERT_TRUE(central.waitUntilConnected());
    ASSERT_TRUE(remote.waitUntilConnected());

    auto atRemote = remote.listen({"alarms"});
    auto atCentral = central.listen({"orders"});
    ASSERT_TRUE(hub.waitFor("/leafz?subs=1", [&](const nlohmann::json& leafz) {
        return leafCarries(leafz, subjectOf("alarms"));
    })) << "the edge did not forward its site's interest to the hub";
    ASSERT_TRUE(edge.waitFor("/leafz?subs=1", [&](const nlohmann::json& leafz) {
        return leafCarries(leafz, subjectOf("orders"));
    })) << "the hub did not forward its site's interest to the edge";

    ASSERT_EQ(0, central.post("alarms", "from the hub", 1));
    ASSERT_EQ(0, remote.post("orders", "from the edge", 1));
    ASSERT_TRUE(atRemote->waitForMessages(1));
    ASSERT_TRUE(atCentral->waitForMessages(1));
    // A marker after them: nothing more came, nothing twice.
    ASSERT_EQ(0, central.post("alarms", "marker", 1));
    ASSERT_TRUE(atRemote->waitForMessages(2));
    EXPECT_EQ((Strings{"from the hub 1", "marker 1"}), atRemote->payloads());
    EXPECT_EQ((Strings{"from the edge 1"}), atCentral->payloads());
    EXPECT_EQ(0, remote.federation().value("lost", -1));
    EXPECT_EQ(0, atRemote->finish());
    EXPECT_EQ(0, atCentral->finish());
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
