// Federation and the start of relaygated: off unless configured, bad keys
// stop the start, and a cluster that is not there yet does not keep the
// site from serving its own hosts.

#include <fstream>
#include <string>
#include <vector>

#include "FederationFixture.h"

namespace relaygate {
namespace testing {
namespace {

using Strings = std::vector<std::string>;

TEST_F(FederationTest, SiteWithoutFederationIsUntouchedByAClusterBesideIt)
{
    NatsCluster& cluster = makeCluster(2);
    FederationSite& a = federatedSite("a", 0);
    FederationSite& b = federatedSite("b", 1);
    FederationSite& local = makeSite("local", {});
    local.start();
    ASSERT_TRUE(a.waitUntilConnected());
    ASSERT_TRUE(b.waitUntilConnected());

    auto atB = b.listen({"alarms"});
    auto atLocal = local.listen({"alarms"});
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("alarms"), 1)) << "B's interest, not the local site's";
    ASSERT_EQ(0, a.post("alarms", "federated", 1));
    ASSERT_EQ(0, local.post("alarms", "local", 1));
    ASSERT_TRUE(atB->waitForMessages(1));
    ASSERT_TRUE(atLocal->waitForMessages(1));
    ASSERT_EQ(0, a.post("alarms", "federated again", 1));
    ASSERT_TRUE(atB->waitForMessages(2));

    EXPECT_EQ((Strings{"federated 1", "federated again 1"}), atB->payloads());
    EXPECT_EQ((Strings{"local 1"}), atLocal->payloads());
    nlohmann::json status = local.status();
    ASSERT_TRUE(status.is_object());
    EXPECT_FALSE(status.contains("federation")) << status.dump();
    // The site without federation never connected: each node has one client.
    EXPECT_EQ(1, cluster.connections(0));
    EXPECT_EQ(1, cluster.connections(1));
    EXPECT_EQ(0, atB->finish());
    EXPECT_EQ(0, atLocal->finish());
}

TEST_F(FederationTest, BadFederationKeysStopTheStartWithALineNamingTheKey)
{
    const std::string notPem = m_env.root() + "/not-a-certificate.pem";
    std::ofstream(notPem) << "this is no certificate\n";
    const std::string emptyCa = m_env.root() + "/empty-ca.pem";
    std::ofstream{emptyCa};
    const std::string garbageCredentials = m_env.root() + "/garbage.creds";
    std::ofstream(garbageCredentials) << "\x01\x02 not a credentials file\n";
    const std::string seedless = m_env.root() + "/seedless.creds";
    std::ofstream(seedless) << "-----BEGIN NATS USER JWT-----\neyJ0eXAiOiJKV1QifQ.e30.c2ln\n"
                               "------END NATS USER JWT------\n";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"FederationServers", "127.0.0.1:4222"},
        {"FederationServers", "nats://user:s3cret@127.0.0.1:4222"},
        {"FederationSubjectPrefix", "plant.>"},
        {"FederationBufferBytes", "lots"},
        {"FederationReconnectWaitMillis", "0"},
        {"FederationCredentials", "/nonexistent/user.creds"},
        {"FederationTlsCa", notPem},
        {"FederationTlsCa", emptyCa},
        {"FederationCredentials", garbageCredentials},
        {"FederationCredentials", seedless},
        {"FederationCredentials", m_env.root()},   // a directory
    };
    for (const auto& bad : cases) {
        std::map<std::string, std::string> keys = {{"FederationServers", "nats://127.0.0.1:1"}};
        keys[bad.first] = bad.second;
        FederationSite& site = makeSite("bad" + std::to_string(m_sites.size()), keys);
        std::string errorText;
        EXPECT_EQ(1, site.runUntilExit(errorText)) << bad.first << "=" << bad.second;
        EXPECT_NE(std::string::npos, errorText.find("relaygated: ")) << errorText;
        EXPECT_NE(std::string::npos, errorText.find("Relaygate/" + bad.first)) << errorText;
        EXPECT_EQ(std::string::npos, errorText.find("s3cret")) << errorText;
        EXPECT_FALSE(site.status().is_object()) << "nothing serves";
        // --check says the same.
        std::string output;
        std::string checkErrors;
        EXPECT_EQ(1, site.runCheck(output, checkErrors)) << bad.first << "=" << bad.second;
        EXPECT_NE(std::string::npos, checkErrors.find("Relaygate/" + bad.first)) << checkErrors;
    }
}

TEST_F(FederationTest, UnreachableClusterAtStartDoesNotStopLocalService)
{
    NatsCluster& cluster = makeCluster(2, false);
    FederationSite& a = federatedSite("a", 0);
    FederationSite& b = federatedSite("b", 1);
    for (FederationSite* site : {&a, &b}) {
        nlohmann::json federation = site->federation();
        EXPECT_EQ("connecting", federation.value("state", "")) << federation.dump();
        EXPECT_EQ("", federation.value("server", "missing"));
    }

    // Local service goes on as without federation.
    auto localAtA = a.listen({"local"});
    ASSERT_EQ(0, a.post("local", "here", 1));
    ASSERT_TRUE(localAtA->waitForMessages(1));
    EXPECT_EQ((Strings{"here 1"}), localAtA->payloads());
    auto remoteAtB = b.listen({"remote"});

    cluster.startAll();
    for (FederationSite* site : {&a, &b})
        ASSERT_TRUE(site->waitUntilConnected()) << site->name();
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("remote"), 1));
    ASSERT_EQ(0, a.post("remote", "there", 1));
    ASSERT_TRUE(remoteAtB->waitForMessages(1));
    EXPECT_EQ((Strings{"there 1"}), remoteAtB->payloads());
    EXPECT_EQ(0, localAtA->finish());
    EXPECT_EQ(0, remoteAtB->finish());
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
