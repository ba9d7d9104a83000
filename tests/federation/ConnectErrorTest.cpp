// A cluster that refuses a site says why, in one line that names what to
// look at: by relaygated --check, in the log of the start and in /status
// while the site keeps serving locally and trying.

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "FederationFixture.h"
#include "TestCertificates.h"

namespace relaygate {
namespace testing {
namespace {

struct RefusalCase {
    std::string what;
    std::vector<std::string> serverArguments;
    // The site's keys, given the node's client port.
    std::function<std::map<std::string, std::string>(unsigned short port)> keys;
    std::string reason;   // a part of the line
};

std::size_t lineCount(const std::string& text)
{
    std::size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

TEST_F(FederationTest, ARefusingClusterIsNamedByCheckTheStartAndTheStatus)
{
    std::filesystem::create_directories(m_env.root() + "/ours");
    std::filesystem::create_directories(m_env.root() + "/theirs");
    TestCertificates ours(m_env.root() + "/ours");
    TestCertificates theirs(m_env.root() + "/theirs");
    auto plain = [](unsigned short port) {
        return std::map<std::string, std::string>{{"FederationServers", "nats://127.0.0.1:" + std::to_string(port)}};
    };
    auto tlsWithCa = [](const std::string& ca) {
        return [ca](unsigned short port) {
            return std::map<std::string, std::string>{
                {"FederationServers", "tls://127.0.0.1:" + std::to_string(port)}, {"FederationTlsCa", ca}};
        };
    };
    const std::vector<std::string> serverTls = {"--tls", "--tlscert", ours.path("server.pem"), "--tlskey",
                                                ours.path("server.key")};
    std::vector<std::string> serverVerifies = serverTls;
    serverVerifies.insert(serverVerifies.end(), {"--tlsverify", "--tlscacert", ours.path("ca.pem")});
    const std::vector<RefusalCase> cases = {
        {"authentication refused", {"--user", "relay", "--pass", "s3cret-pass"}, plain,
         "refused this site's authentication"},
        {"TLS against a plain server", {},
         [](unsigned short port) {
             return std::map<std::string, std::string>{
                 {"FederationServers", "tls://127.0.0.1:" + std::to_string(port)}};
         },
         "speaks no TLS"},
        {"the site's certificate refused", serverVerifies, tlsWithCa(ours.path("ca.pem")),
         "refused this site's certificate"},
        {"the server's certificate not trusted", serverTls, tlsWithCa(theirs.path("ca.pem")),
         "certificate is not trusted"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const RefusalCase& c = cases[i];
        SCOPED_TRACE(c.what);
        NatsCluster& cluster = makeCluster(1, false);
        cluster.addArguments(c.serverArguments);
        cluster.startAll();
        std::map<std::string, std::string> keys = c.keys(cluster.clientPort(0));
        keys["FederationReconnectWaitMillis"] = "50";
        FederationSite& site = makeSite("refused" + std::to_string(i), keys);

        std::string output;
        std::string errors;
        EXPECT_EQ(1, site.runCheck(output, errors));
        EXPECT_NE(std::string::npos, errors.find("relaygated: federation: ")) << errors;
        EXPECT_NE(std::string::npos, errors.find(c.reason)) << errors;
        EXPECT_EQ(1u, lineCount(errors)) << errors;
        EXPECT_EQ(std::string::npos, errors.find("s3cret")) << errors;

        site.start();
        EXPECT_TRUE(site.waitForLog("federation: cannot connect to the cluster: ")) << site.log();
        EXPECT_NE(std::string::npos, site.log().find(c.reason)) << site.log();
        EXPECT_TRUE(site.waitForFederation([&](const nlohmann::json& f) {
            return f.value("error", "").find(c.reason) != std::string::npos;
        })) << site.federation().dump();
        EXPECT_NE("connected", site.federation().value("state", ""));
        auto local = site.listen({"here"});
        ASSERT_EQ(0, site.post("here", "still served", 1));
        EXPECT_TRUE(local->waitForMessages(1));
        EXPECT_EQ(0, local->finish());
        EXPECT_EQ(0, site.stop());
    }
}

TEST_F(FederationTest, CheckSaysTheClusterTakesTheSiteAndTheErrorClearsOnceConnected)
{
    NatsCluster& cluster = makeCluster(1, false);
    FederationSite& site = makeSite("late", {{"FederationServers", cluster.url(0)},
                                             {"FederationReconnectWaitMillis", "50"}});
    std::string output;
    std::string errors;
    EXPECT_EQ(0, site.runCheck(output, errors)) << "no server answering is no fault of the settings: " << errors;
    EXPECT_NE(std::string::npos, output.find("no server of the cluster answers")) << output;

    site.start();
    EXPECT_TRUE(site.waitForFederation([](const nlohmann::json& f) {
        return f.value("error", "").find("no server of the cluster answers") != std::string::npos;
    })) << site.federation().dump();
    cluster.startAll();
    ASSERT_TRUE(site.waitUntilConnected());
    EXPECT_EQ("", site.federation().value("error", "missing")) << site.federation().dump();
    EXPECT_EQ(0, site.runCheck(output, errors)) << errors;
    EXPECT_NE(std::string::npos, output.find("the cluster takes this site's connection")) << output;
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
