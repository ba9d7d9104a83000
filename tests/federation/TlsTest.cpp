// Federation over TLS with client certificates, as across machines: the
// sites verify the server against their CA file and prove themselves with
// a certificate of their own; a site without one is kept out.

#include <fstream>
#include <string>
#include <vector>

#include "FederationFixture.h"
#include "TestCertificates.h"

namespace relaygate {
namespace testing {
namespace {

using Strings = std::vector<std::string>;

// Two sites with a client certificate exchange messages through a server that demands one, while a
// third site without a certificate listens on the same topic and must get nothing.
TEST_F(FederationTest, SitesFederateOverTlsWithClientCertificates)
{
    TestCertificates certificates(m_env.root());
    // Created without being started, because the TLS arguments must be in place before the server
    // process runs.
    NatsCluster& cluster = makeCluster(1, false);
    cluster.addArguments({"--tlsverify", "--tlscert", certificates.path("server.pem"), "--tlskey",
                          certificates.path("server.key"), "--tlscacert", certificates.path("ca.pem")});
    cluster.startAll();
    // The address matches the IP alternative name in the server certificate, which the sites
    // verify against the CA.
    const std::string server = "tls://127.0.0.1:" + std::to_string(cluster.clientPort(0));
    const std::map<std::string, std::string> tls = {{"FederationServers", server},
                                                    {"FederationTlsCa", certificates.path("ca.pem")},
                                                    {"FederationTlsCert", certificates.path("client.pem")},
                                                    {"FederationTlsKey", certificates.path("client.key")}};
    FederationSite& a = federatedSite("a", 0, tls);
    FederationSite& b = federatedSite("b", 0, tls);
    // The stranger has the CA file, so it can verify the server; only its own certificate and key
    // are absent.
    FederationSite& stranger = federatedSite("stranger", 0, {{"FederationServers", server},
                                                             {"FederationTlsCa", certificates.path("ca.pem")}});
    for (FederationSite* site : {&a, &b}) {
        ASSERT_TRUE(site->waitForFederation([&](const nlohmann::json& f) {
            return f.value("state", "") == "connected" && f.value("server", "") == server;
        })) << site->name() << ": " << site->federation().dump();
    }
    auto atB = b.listen({"secrets"});
    auto atStranger = stranger.listen({"secrets"});
    // B's subscription must be at the server before A posts, since NATS drops a message that has
    // no subscriber yet.
    ASSERT_TRUE(cluster.waitForInterest(0, subjectOf("secrets"), 1)) << "only B's subscription reached the server";
    ASSERT_EQ(0, a.post("secrets", "sealed", 2));
    ASSERT_TRUE(atB->waitForMessages(2));
    EXPECT_EQ((Strings{"sealed 1", "sealed 2"}), atB->payloads());

    // The stranger keeps trying, and keeps being refused.
    nlohmann::json outside = stranger.federation();
    EXPECT_NE("connected", outside.value("state", "")) << outside.dump();
    EXPECT_EQ(0, outside.value("received", -1));
    // Counted again after the exchange: a late subscription by the stranger would make it 2.
    EXPECT_EQ(1u, cluster.interestIn(0, subjectOf("secrets"))) << "the stranger's subscription never got in";
    EXPECT_EQ(0, atB->finish());
    EXPECT_EQ(0, atStranger->finish());
}

}  // namespace
}  // namespace testing
}  // namespace relaygate
