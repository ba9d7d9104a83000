// A cluster that refuses a site, or a key file the NATS client cannot use,
// is named in one line that says what to look at: by relaygated --check
// and by the start, and, when it comes about while the site runs, in the
// log and in /status while the site keeps serving locally and trying.

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "FederationFixture.h"
#include "TestCertificates.h"

namespace relaygate {
namespace testing {
namespace {

using Keys = std::map<std::string, std::string>;
using Arguments = std::vector<std::string>;

// A user JWT block and a seed whose checksum holds; the JWT is read, not
// checked, by a server that asks for no authentication.
const char kCredentials[] =
    "-----BEGIN NATS USER JWT-----\neyJ0eXAiOiJKV1QifQ.e30.c2ln\n------END NATS USER JWT------\n\n"
    "-----BEGIN USER NKEY SEED-----\nSUAACAQDAQCQMBYIBEFAWDANBYHRAEISCMKBKFQXDAMRUGY4DUPB6IC5CQ\n"
    "------END USER NKEY SEED------\n";
// The same with one letter of the seed changed: its checksum fails.
const char kBadSeedCredentials[] =
    "-----BEGIN NATS USER JWT-----\neyJ0eXAiOiJKV1QifQ.e30.c2ln\n------END NATS USER JWT------\n\n"
    "-----BEGIN USER NKEY SEED-----\nSUAACAQDAQCQMBYIBEFAWDANBYHRAEISCMKBKFQXDAMRUGY4DUPB6IC5CA\n"
    "------END USER NKEY SEED------\n";

struct ErrorCase {
    std::string what;
    // The node the site meets first, and the node that refuses it (the
    // node is started again with these while the site runs).
    Arguments accepting;
    Arguments refusing;
    // The site's keys, given the node's client port.
    std::function<Keys(unsigned short port)> keys;
    // Spoils the site's key file; empty when the node refuses.
    std::function<void()> spoil;
    // Whether the node comes back after the spoiling (a file read only at
    // the start shows only while no connection stands).
    bool nodeReturns = true;
    std::string reason;          // a part of every line
    std::string runningReason;   // while running, when it differs
};

std::size_t lineCount(const std::string& text)
{
    std::size_t lines = 0;
    for (char c : text)
        lines += c == '\n';
    return lines;
}

void writeFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::trunc | std::ios::binary) << content;
}

TEST_F(FederationTest, EveryRefusalIsNamedInOneLineAtTheStartAndWhileRunning)
{
    std::filesystem::create_directories(m_env.root() + "/ours");
    std::filesystem::create_directories(m_env.root() + "/theirs");
    TestCertificates ours(m_env.root() + "/ours");
    TestCertificates theirs(m_env.root() + "/theirs");
    const std::string credentials = m_env.root() + "/site.creds";
    const std::string ca = m_env.root() + "/site-ca.pem";
    auto plain = [](unsigned short port) { return Keys{{"FederationServers", "nats://127.0.0.1:" + std::to_string(port)}}; };
    auto tls = [](const std::string& caFile) {
        return [caFile](unsigned short port) {
            return Keys{{"FederationServers", "tls://127.0.0.1:" + std::to_string(port)}, {"FederationTlsCa", caFile}};
        };
    };
    auto withCredentials = [&](unsigned short port) {
        Keys keys = plain(port);
        keys["FederationCredentials"] = credentials;
        return keys;
    };
    auto serverTls = [](const TestCertificates& certificates) {
        return Arguments{"--tls", "--tlscert", certificates.path("server.pem"), "--tlskey",
                         certificates.path("server.key")};
    };
    Arguments serverVerifies = serverTls(ours);
    serverVerifies.insert(serverVerifies.end(), {"--tlsverify", "--tlscacert", ours.path("ca.pem")});
    const Arguments noTls = {};
    const std::vector<ErrorCase> cases = {
        {"authentication refused", {}, {"--user", "relay", "--pass", "s3cret-pass"}, plain, nullptr, true,
         "refused this site's authentication", ""},
        {"TLS against a plain server", serverTls(ours), noTls, tls(ours.path("ca.pem")), nullptr, true,
         "speaks no TLS", ""},
        {"the site's certificate refused", serverTls(ours), serverVerifies, tls(ours.path("ca.pem")), nullptr, true,
         "refused this site's certificate", ""},
        {"the server's certificate not trusted", serverTls(ours), serverTls(theirs), tls(ours.path("ca.pem")),
         nullptr, true, "certificate is not trusted", ""},
        {"credentials file unreadable", {}, {}, withCredentials, [&] { std::filesystem::remove(credentials); },
         true, "Relaygate/FederationCredentials", ""},
        {"credentials file not a credentials file", {}, {}, withCredentials,
         [&] { writeFile(credentials, "\x01\x02 not a credentials file\n"); }, true,
         "Relaygate/FederationCredentials", ""},
        {"credentials file with a damaged seed", {}, {}, withCredentials,
         [&] { writeFile(credentials, kBadSeedCredentials); }, true, "Relaygate/FederationCredentials", ""},
        {"empty CA file", serverTls(ours), serverTls(ours), tls(ca), [&] { writeFile(ca, ""); }, false,
         "Relaygate/FederationTlsCa", ""},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const ErrorCase& c = cases[i];
        SCOPED_TRACE(c.what);
        writeFile(credentials, kCredentials);
        std::filesystem::copy_file(ours.path("ca.pem"), ca, std::filesystem::copy_options::overwrite_existing);

        // At the start: the node refuses, or the file is spoiled already.
        NatsCluster& cluster = makeCluster(1, false);
        cluster.setArguments(c.spoil ? c.accepting : c.refusing);
        cluster.startAll();
        Keys keys = c.keys(cluster.clientPort(0));
        keys["FederationReconnectWaitMillis"] = "50";
        if (c.spoil)
            c.spoil();
        FederationSite& refused = makeSite("refused" + std::to_string(i), keys);
        std::string output;
        std::string errors;
        EXPECT_EQ(1, refused.runCheck(output, errors));
        EXPECT_NE(std::string::npos, errors.find("relaygated: ")) << errors;
        EXPECT_NE(std::string::npos, errors.find(c.reason)) << errors;
        EXPECT_EQ(1u, lineCount(errors)) << errors;
        EXPECT_EQ(std::string::npos, errors.find("s3cret")) << errors;
        if (c.spoil) {
            // A file that cannot be used stops the start, in one line.
            std::string startErrors;
            EXPECT_EQ(1, refused.runUntilExit(startErrors));
            EXPECT_NE(std::string::npos, startErrors.find(c.reason)) << startErrors;
            EXPECT_EQ(1u, lineCount(startErrors)) << startErrors;
        } else {
            refused.start();
            EXPECT_TRUE(refused.waitForLogLine({"federation: cannot connect to the cluster: ", c.reason}))
                << refused.log();
            EXPECT_TRUE(refused.waitForFederation([&](const nlohmann::json& f) {
                return f.value("error", "").find(c.reason) != std::string::npos;
            })) << refused.federation().dump();
            EXPECT_NE("connected", refused.federation().value("state", ""));
            auto local = refused.listen({"here"});
            ASSERT_EQ(0, refused.post("here", "still served", 1));
            EXPECT_TRUE(local->waitForMessages(1));
            EXPECT_EQ(0, local->finish());
            EXPECT_EQ(0, refused.stop());
        }

        // While running: the site got in, then the node or the file changed.
        writeFile(credentials, kCredentials);
        std::filesystem::copy_file(ours.path("ca.pem"), ca, std::filesystem::copy_options::overwrite_existing);
        cluster.kill(0);
        cluster.setArguments(c.accepting);
        cluster.start(0);
        FederationSite& running = makeSite("running" + std::to_string(i), keys);
        running.start();
        ASSERT_TRUE(running.waitUntilConnected()) << running.log();
        EXPECT_EQ("", running.federation().value("error", "missing"));
        if (c.spoil)
            c.spoil();
        cluster.kill(0);
        cluster.setArguments(c.refusing);
        if (c.nodeReturns)
            cluster.start(0);
        const std::string reason = c.runningReason.empty() ? c.reason : c.runningReason;
        EXPECT_TRUE(running.waitForFederation([&](const nlohmann::json& f) {
            return f.value("error", "").find(reason) != std::string::npos;
        })) << running.federation().dump();
        EXPECT_TRUE(running.waitForLogLine({"federation: cannot connect to the cluster: ", reason})) << running.log();
        EXPECT_EQ(std::string::npos, running.log().find("s3cret")) << running.log();
        auto local = running.listen({"here"});
        ASSERT_EQ(0, running.post("here", "still served", 1));
        EXPECT_TRUE(local->waitForMessages(1));
        EXPECT_EQ(0, local->finish());
        EXPECT_EQ(0, running.stop());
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
